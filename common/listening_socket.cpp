/*
 * Turns a ListenAddress into a bound, listening TCP socket in one constructor: read the address,
 * create the socket, bind and listen, then ask the system for the actual port. Each failing step
 * throws a ListenError that names it, and an object that exists holds a listening socket until it
 * is moved from.
 */
#include "common/listening_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace beamdraw {

// The base class is initialised first, so the message uses `where` before the last member moves it
// away.
ListenError::ListenError(Step s, int e, bool isV6, std::string where)
    : std::runtime_error("cannot listen on " + where + (e != 0 ? std::string(": ") + std::strerror(e) : std::string())),
      step(s),
      error(e),
      v6(isV6),
      named(std::move(where)) {}

ListeningSocket::ListeningSocket(const ListenAddress& address, int backlog) {
    // An IPv6 address listens on IPv6, anything else on IPv4.
    const bool v6 = address.host.find(':') != std::string::npos;
    const std::string named = (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
    // Zeroed, so fields not set below, such as the IPv6 scope, are 0. The storage is large enough
    // for either family.
    sockaddr_storage where{};
    socklen_t whereSize = 0;
    bool read = false;
    if (v6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(where);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(address.port);
        read = ::inet_pton(AF_INET6, address.host.c_str(), &in6.sin6_addr) == 1;
        whereSize = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(where);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(address.port);
        read = ::inet_pton(AF_INET, address.host.c_str(), &in4.sin_addr) == 1;
        whereSize = sizeof in4;
    }
    // inet_pton sets no errno for malformed text, so the error is 0 and the message carries no
    // system reason.
    if (!read) throw ListenError(ListenError::Step::Address, 0, v6, named);
    fd_ = ::socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw ListenError(ListenError::Step::Socket, errno, v6, named);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), whereSize) != 0 || ::listen(fd_, backlog) != 0) {
        // close may overwrite errno, so it is saved first. The destructor does not run when a
        // constructor throws, so the descriptor has to be closed here.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw ListenError(ListenError::Step::Bind, error, v6, named);
    }
    sockaddr_storage bound{};
    // With port 0 the system chose one at bind, and getsockname is how port() learns it.
    socklen_t boundSize = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port : reinterpret_cast<sockaddr_in&>(bound).sin_port);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once. Its
// port number stays readable.
ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

ListeningSocket::~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace beamdraw
