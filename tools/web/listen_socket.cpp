#include "listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace beamdraw::web {

ListenSocket::ListenSocket(const ListenAddress& address) {
    sockaddr_storage where{};
    socklen_t whereSize = 0;
    const bool v6 = address.host.find(':') != std::string::npos;
    if (v6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(where);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(address.port);
        if (::inet_pton(AF_INET6, address.host.c_str(), &in6.sin6_addr) != 1)
            throw ServeError("'" + address.host + "' is no IPv6 address");
        whereSize = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(where);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(address.port);
        if (::inet_pton(AF_INET, address.host.c_str(), &in4.sin_addr) != 1)
            throw ServeError("'" + address.host + "' is no IPv4 address");
        whereSize = sizeof in4;
    }
    const std::string named = (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
    fd_ = ::socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw ServeError("cannot open a socket to listen on " + named + ": " + std::strerror(errno));
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), whereSize) != 0 || ::listen(fd_, 64) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        std::string why = std::strerror(error);
        if (error == EADDRINUSE) why = "the port is held by another program (another simulator?)";
        if (error == EADDRNOTAVAIL) why = "the address is not this machine's";
        if (error == EACCES) why = "a port below 1024 needs root";
        throw ServeError("cannot listen on " + named + ": " + why + " (try another port, or 0 for any free one)");
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port : reinterpret_cast<sockaddr_in&>(bound).sin_port);
}

ListenSocket::~ListenSocket() {
    if (fd_ >= 0) ::close(fd_);
}

int ListenSocket::accept() const {
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) return -1;
    const int yes = 1;
    // An update is a small write: Nagle would hold it back for tens of milliseconds.
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return connection;
}

}  // namespace beamdraw::web
