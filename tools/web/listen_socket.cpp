/*
 * Opens the listening socket and takes connections from it, turning a failure to listen into a
 * message a user can act on. The constructor goes through a helper that catches the lower layer's
 * ListenError and throws ServeError in its place.
 */
#include "listen_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace beamdraw::web {

namespace {

ListeningSocket listenOn(const ListenAddress& address) {
    try {
        return ListeningSocket(address, 64);
    } catch (const ListenError& e) {
        switch (e.step) {
        case ListenError::Step::Address:
            throw ServeError("'" + address.host + "' is no " + (e.v6 ? "IPv6" : "IPv4") + " address");
        case ListenError::Step::Socket:
            throw ServeError("cannot open a socket to listen on " + e.named + ": " + std::strerror(e.error));
        // Leaves the switch for the code below, where the message depends on the error number.
        case ListenError::Step::Bind: break;
        }
        // The system's own text stands unless one of the three cases below has a more helpful one.
        std::string why = std::strerror(e.error);
        if (e.error == EADDRINUSE) why = "the port is held by another program (another simulator?)";
        if (e.error == EADDRNOTAVAIL) why = "the address is not this machine's";
        if (e.error == EACCES) why = "a port below 1024 needs root";
        throw ServeError("cannot listen on " + e.named + ": " + why + " (try another port, or 0 for any free one)");
    }
}

}  // namespace

ListenSocket::ListenSocket(const ListenAddress& address) : socket_(listenOn(address)) {}

int ListenSocket::accept() const {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are set here, in the same call. Any failure gives -1, not just an empty queue.
    const int connection = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) return -1;
    const int yes = 1;
    // An update is a small write: Nagle would hold it back for tens of milliseconds.
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return connection;
}

}  // namespace beamdraw::web
