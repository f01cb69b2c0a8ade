// The live view's listening socket, made by the server itself rather than by the HTTP
// library (common/listening_socket: never SO_REUSEPORT, so that a page, its events and its
// commands cannot be split between two simulators on one port), and its connections taken
// ready for small writes.
#pragma once

#include "common/listen_address.h"
#include "common/listening_socket.h"

#include <stdexcept>

namespace beamdraw::web {

// The address cannot be listened on; what() says why and what to try.
class ServeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ListenSocket {
public:
    // Binds and listens at once, non-blocking. Throws ServeError.
    explicit ListenSocket(const ListenAddress& address);

    int fd() const { return socket_.fd(); }
    int port() const { return socket_.port(); }
    // A connection waiting to be taken (non-blocking, close-on-exec), or -1 when none waits.
    int accept() const;

private:
    ListeningSocket socket_;
};

}  // namespace beamdraw::web
