// One TCP connection of the GDB stub, never waited on: what arrives is decoded into packet
// events, and what is sent waits in an outbox and goes out as fast as the peer takes it. The
// socket is non-blocking, so a peer that stops reading costs memory in the outbox (which the
// owner bounds with backlog() and stalledFor()), never a blocked thread.
#pragma once

#include "packet_codec.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::gdb {

class Connection {
public:
    using Clock = std::chrono::steady_clock;
    // The socket's send buffer: a few of the largest packets (0x4000 bytes).
    static constexpr int kSendWindow = 64 * 1024;

    // Takes the descriptor of an accepted socket and makes it non-blocking.
    Connection(int descriptor, std::size_t maxPacket);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int descriptor() const { return fd_; }
    Clock::time_point opened() const { return opened_; }
    // Reads what has arrived; false once the peer has closed or the connection failed.
    bool receive();
    // Events decoded so far, in order; the owner takes them out.
    std::vector<PacketEvent>& events() { return events_; }
    // Whether a whole packet (good or bad) has arrived: what a protocol client sends first.
    bool hasPacket() const;

    // Queues the bytes and sends what the socket takes now.
    void send(std::string_view bytes);
    // Sends what waits, as much as the socket takes now; false if the connection failed.
    bool flush();
    std::size_t backlog() const { return outbox_.size(); }
    // How long bytes have waited without the peer taking any (zero when nothing waits).
    Clock::duration stalledFor(Clock::time_point now) const;
    bool failed() const { return failed_; }

private:
    void close();

    int fd_ = -1;
    Clock::time_point opened_ = Clock::now();
    PacketDecoder decoder_;
    std::vector<PacketEvent> events_;
    std::string outbox_;
    Clock::time_point lastProgress_ = opened_;  // the last time the peer took bytes (or the outbox was empty)
    bool failed_ = false;
};

}  // namespace beamdraw::gdb
