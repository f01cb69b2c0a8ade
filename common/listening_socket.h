// The listening socket of the kit's servers (the GDB stub, the live view), made by the kit
// itself: non-blocking and close-on-exec, SO_REUSEADDR (a restarted program binds again a
// port whose last connections still linger) and never SO_REUSEPORT, which would let a second
// server bind the same port and take a share of its connections. A port that is held is an
// error. Each server words the error itself; this says at which step and why.
#pragma once

#include "common/listen_address.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace beamdraw {

class ListenError : public std::runtime_error {
public:
    enum class Step { Address, Socket, Bind };  // no address of its family; no socket; bind or listen
    ListenError(Step step, int error, bool v6, std::string named);
    Step step;
    int error;          // errno (0 for an address that does not read)
    bool v6;            // the address was taken as IPv6 (it holds a colon)
    std::string named;  // "host:port" or "[v6]:port"
};

class ListeningSocket {
public:
    // Binds and listens at once. Throws ListenError.
    ListeningSocket(const ListenAddress& address, int backlog);
    ~ListeningSocket();
    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&&) = delete;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace beamdraw
