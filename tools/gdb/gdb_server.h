// The GDB stub's end of the connection: a TCP listener for one client, the framing and
// acknowledgements of the packet codec, and the dispatcher, served while the target is
// halted.
//
// The target's owner drives it: halted() when the CPU stops (the first halt waits for the
// client to attach), pollWhileRunning() every so often while the CPU runs, output() for
// text the client's console shows, runEnded() when the run is over. Everything happens
// on the caller's thread; nothing runs in the background.
//
// A stop descriptor (such as a signalfd for SIGINT/SIGTERM) that becomes readable ends any
// wait at once: halted() returns Resume::Stopped and leaves the descriptor to its owner.
#pragma once

#include "common/listen_address.h"
#include "packet_codec.h"
#include "session.h"
#include "target.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace beamdraw::gdb {

class GdbServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};


class GdbServer {
public:
    enum class Resume { Continue, Step, Detached, Killed, Stopped };
    enum class Poll { Running, Interrupt, Detached };

    // Listens at once. Throws GdbServerError if the address cannot be bound.
    GdbServer(const ListenAddress& endpoint, Target& target, std::string targetXml, std::string memoryMapXml,
              int stopDescriptor = -1);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    bool attached() const { return client_ >= 0; }
    // The memory map a client reads, when it can only be known after listening began.
    void setMemoryMap(std::string xml) { session_.setMemoryMap(std::move(xml)); }
    void setStopDescriptor(int descriptor) { stop_ = descriptor; }

    // Tells the client why the target stopped (the first time, waits for it to attach and
    // ask) and serves its packets until it resumes, detaches, kills or leaves.
    Resume halted(const StopReason& reason);
    // While the target runs: reads what the client sent; an interrupt (Ctrl-C) asks to halt.
    Poll pollWhileRunning();
    // Console text for the client while it waits on the running target; dropped otherwise.
    void output(std::string_view text);
    // The run is over: a client waiting on it learns how it ended, then is let go.
    void runEnded(const RunEnd& end);

private:
    bool accept();
    Resume serve();
    // Waits for bytes from the client (or the stop descriptor); false if it left or a stop came.
    bool receive(int timeoutMs, bool& stop);
    void sendPacket(const std::string& payload);
    void sendRaw(std::string_view bytes);
    void hangUp();

    Session session_;
    int listener_ = -1;
    int client_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::string address_;
    PacketDecoder decoder_;
    std::vector<PacketEvent> events_;
    std::string lastSent_;
    bool ackMode_ = true;
    bool waiting_ = false;  // the client resumed the target and waits for a stop reply
    bool served_ = false;   // a client came once; there is no second
};

}  // namespace beamdraw::gdb
