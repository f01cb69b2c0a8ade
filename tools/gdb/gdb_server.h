// The GDB stub's end of the connection: a TCP listener, the framing and acknowledgements of
// the packet codec, and the dispatcher, served while the target is halted.
//
// The target's owner drives it: awaitClient() before the first halt, halted() when the CPU
// stops, pollWhileRunning() every so often while the CPU runs, output() for text the
// client's console shows, runEnded() when the run is over. Everything happens on the
// caller's thread; nothing runs in the background.
//
// One client at a time, as an on-chip debugger serves one. A connection takes the session
// with its first whole packet, so one that closes or stays silent without sending one (a
// port probe) takes nothing and is let go after kSilentLimit. While a client holds the
// session, any other connection gets an error reply saying why to each packet and is let go.
// When the client detaches or goes away the stub listens on: the next client finds the
// target halted (pollWhileRunning() says Attach, and the owner halts the CPU for it).
//
// No client is ever waited on: replies wait in the connection's outbox and go out as the
// client takes them. A client that takes nothing for kStallLimit while replies wait, or lets
// more than kMaxBacklog bytes of them pile up (a client that stopped reading, or one that
// asks for a reply again and again without reading it), is dropped and the run goes on.
//
// A stop descriptor (such as a signalfd for SIGINT/SIGTERM) that becomes readable ends any
// wait at once: awaitClient() gives false and halted() Resume::Stopped, and the descriptor is
// left to its owner.
#pragma once

#include "common/listen_address.h"
#include "common/listening_socket.h"
#include "connection.h"
#include "packet_codec.h"
#include "session.h"
#include "target.h"

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::gdb {

class GdbServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GdbServer {
public:
    static constexpr auto kStallLimit = std::chrono::seconds(2);
    static constexpr std::size_t kMaxBacklog = 256 * 1024;
    static constexpr auto kSilentLimit = std::chrono::seconds(10);
    static constexpr auto kRefusalLimit = std::chrono::seconds(2);
    static constexpr std::size_t kMaxWaitingConnections = 4;

    // RunOn: a monitor command moved the target, which runs on to its next halt unseen by the
    // client (no stop reply); the client is served again there.
    enum class Resume { Continue, Step, RunOn, Detached, Killed, Stopped };
    // Attach: a client took the session while the target ran; halt for it.
    enum class Poll { Running, Interrupt, Attach, Detached };

    // Listens at once. Throws GdbServerError if the address cannot be bound.
    GdbServer(const ListenAddress& endpoint, Target& target, std::string targetXml, std::string memoryMapXml,
              int stopDescriptor = -1);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    bool attached() const { return client_.has_value(); }
    // How the last client went: "detached", "left" (closed the connection) or why it was dropped.
    const std::string& lastHangUp() const { return hangUpReason_; }
    // The memory map a client reads, when it can only be known after listening began.
    void setMemoryMap(std::string xml) { session_.setMemoryMap(std::move(xml)); }
    void setStopDescriptor(int descriptor) { stop_ = descriptor; }
    // A file every client may read (file_service.h).
    void serveFile(ServedFile file) { session_.serveFile(std::move(file)); }

    // Waits until a client takes the session; false if the stop descriptor became readable first.
    bool awaitClient();
    // Tells the client why the target stopped, if it waits to hear it, and serves its packets
    // until it resumes, detaches, kills or leaves. With no client, Detached at once.
    Resume halted(const StopReason& reason);
    // While the target runs: reads what the client sent; an interrupt (Ctrl-C) asks to halt.
    Poll pollWhileRunning();
    // Console text for the client while it waits on the running target; dropped otherwise.
    void output(std::string_view text);
    // The run is over: a client waiting on it learns how it ended, then is let go, and the
    // stub listens no more.
    void runEnded(const RunEnd& end);

private:
    struct Looked {
        bool stop = false;      // the stop descriptor is readable
        bool attached = false;  // a client took the session
    };
    // One look at every connection (at most timeoutMs long, -1: until something happens).
    Looked look(int timeoutMs);
    int nextDeadlineMs() const;
    void acceptWaiting();
    void answerRefused(Connection& connection);
    void adopt(Connection connection);
    void checkClient();
    Resume serve();
    void sendPacket(const std::string& payload);
    void sendRaw(std::string_view bytes);
    void hangUp(std::string why);

    Session session_;
    std::optional<ListeningSocket> listener_;  // none once the run ended
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::string address_;
    std::optional<Connection> client_;
    std::vector<Connection> waiting_;  // connected, no whole packet yet
    std::vector<Connection> refused_;  // spoke while another client held the session
    std::vector<pollfd> pollSet_;      // look()'s, kept: it runs every few thousand instructions
    std::string lastSent_;
    std::string hangUpReason_;
    bool ackMode_ = true;
    bool resumed_ = false;  // the client resumed the target and waits for a stop reply
    bool droppedUnseen_ = false;  // output() dropped the client; pollWhileRunning() says so
};

}  // namespace beamdraw::gdb
