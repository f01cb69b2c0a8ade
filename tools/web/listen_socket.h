// The live view's listening socket, made by the server itself rather than by the HTTP
// library: SO_REUSEADDR (a restarted simulator binds again a port whose last connections
// still linger) and never SO_REUSEPORT, which would let a second server bind the same port
// and take a share of its connections (a page, its events and its commands split between
// two simulators). A port that is held is an error.
#pragma once

#include "common/listen_address.h"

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
    ~ListenSocket();
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }
    // A connection waiting to be taken (non-blocking, close-on-exec), or -1 when none waits.
    int accept() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace beamdraw::web
