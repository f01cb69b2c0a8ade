/*
 * Drives a GDB client's session over TCP from the target owner's own thread. look() does the
 * socket polling outside runEnded(): it reads, refuses, adopts and accepts connections, and leaves
 * the session client's decoded events for serve() while the target is halted or pollWhileRunning()
 * while it runs. Replies go through sendPacket(), which remembers the last one for a NAK, and send
 * failures surface later in checkClient(). Since hangUp() empties client_, code that calls
 * checkClient() or look() must test client_ again before using it. resumed_ ties the two phases
 * together: set by a continue or step, it means a stop reply is owed.
 */
#include "gdb_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace beamdraw::gdb {
namespace {

using Kind = PacketEvent::Kind;
using Clock = std::chrono::steady_clock;

// Packets a client sends while the target runs wait for the next halt; a client sends none
// then, and one that floods them anyway has all but the first few dropped.
constexpr std::size_t kMaxPendingPackets = 16;
// What the runEnded() goodbye may wait for a slow client.
constexpr auto kGoodbyeLimit = std::chrono::milliseconds(500);
// GDB shows an "E." reply's text ("Remote failure reply: ..."), then gives up on the connection.
const std::string kRefusal = "E.another GDB client holds this target; one client at a time: detach that one first";

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failure and this.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Rounds up so that a wait never ends just short of its deadline: with 0.3 ms left, rounding down
// would give 0 and the caller would spin through empty polls until the time came.
int millisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

}  // namespace

GdbServer::GdbServer(const ListenAddress& endpoint, Target& target, std::string targetXml, std::string memoryMapXml,
                     int stopDescriptor)
    : session_(target, std::move(targetXml), std::move(memoryMapXml)), stop_(stopDescriptor), address_(endpoint.host) {
    try {
        listener_.emplace(endpoint, static_cast<int>(kMaxWaitingConnections));
    } catch (const ListenError& e) {
        // systemError() reads errno, which may have changed since the listener failed, so the
        // recorded error is put back first.
        errno = e.error;
        switch (e.step) {
        case ListenError::Step::Address: throw GdbServerError("GDB server: '" + endpoint.host + "' is not an IP address");
        case ListenError::Step::Socket: throw GdbServerError(systemError("GDB server: cannot make a socket"));
        case ListenError::Step::Bind:
            throw GdbServerError(systemError("GDB server: cannot listen on " + e.named) +
                                 " (pick another port, or 0 for any free one)");
        }
    }
    // Kept in a member because runEnded() destroys the listener, while port() can still be called
    // after that.
    port_ = listener_->port();
}

GdbServer::~GdbServer() = default;

// With no client this does nothing, so the first reason stands: runEnded() after a kill leaves
// "killed the run" in place. Resetting client_ destroys the connection and its events, so
// references into either are dead afterwards.
void GdbServer::hangUp(std::string why) {
    if (!client_) return;
    client_.reset();
    resumed_ = false;
    hangUpReason_ = std::move(why);
}

// Starts a client from a clean slate: acknowledgements are on again, and no reply of the last
// client can be resent to this one. Events already decoded move along with the connection, so the
// packet that won the session is still there to be served.
void GdbServer::adopt(Connection connection) {
    client_ = std::move(connection);
    ackMode_ = true;
    lastSent_.clear();
    resumed_ = false;
    hangUpReason_.clear();
    session_.newClient();
}

// Turns a failed, flooded or stalled connection into a hang-up. It is called after sending rather
// than inside sendRaw(), so client_ does not vanish in the middle of a caller's work.
void GdbServer::checkClient() {
    if (!client_) return;
    if (client_->failed()) return hangUp("left");
    if (client_->backlog() > kMaxBacklog)
        return hangUp("dropped: it let " + std::to_string(client_->backlog()) +
                      " bytes of replies pile up unread (a client that stopped reading)");
    if (client_->stalledFor(Clock::now()) >= kStallLimit)
        return hangUp("dropped: it took none of " + std::to_string(client_->backlog()) + " bytes of replies for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count()) +
                      " s (a client that stopped reading)");
}

// The earliest moment at which some connection must be dropped, as a poll timeout; -1 lets poll
// wait without limit. A client that has taken nothing for 1.5 s of the 2 s limit gives 500.
int GdbServer::nextDeadlineMs() const {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
    for (const Connection& c : waiting_) consider(c.opened() + kSilentLimit);
    for (const Connection& c : refused_) consider(c.opened() + kRefusalLimit);
    // Only with bytes waiting: stalledFor() is zero otherwise, and poll would wake every two
    // seconds for nothing.
    if (client_ && client_->backlog() > 0) consider(now + kStallLimit - client_->stalledFor(now));
    return next ? millisecondsUntil(*next, now) : -1;
}

void GdbServer::acceptWaiting() {
    for (;;) {
        const int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;  // none left (EAGAIN), or one that vanished before it was taken
        // A crowd of silent connections cannot shut a real client out: the oldest goes first.
        if (waiting_.size() >= kMaxWaitingConnections) waiting_.erase(waiting_.begin());
        // Appending keeps waiting_ in order of arrival, which is what makes its front the oldest.
        waiting_.emplace_back(fd, session_.packetSize());
    }
}

// Each packet gets its "+" and the refusal, a damaged one too, instead of a request to send it
// again. Clearing the events keeps the next look from answering them twice.
void GdbServer::answerRefused(Connection& connection) {
    for (const PacketEvent& event : connection.events())
        if (event.kind == Kind::Packet || event.kind == Kind::Overlong || event.kind == Kind::BadChecksum)
            connection.send("+" + framePacket(kRefusal));
    connection.events().clear();
}

// Polls once, then handles the session's client, the refused, the waiting and new connections in
// that order. A client that leaves early in the pass thus frees the session for a waiting one in
// the same pass.
GdbServer::Looked GdbServer::look(int timeoutMs) {
    std::vector<pollfd>& fds = pollSet_;
    fds.clear();
    // Each index is taken before its entries are added, and an absent descriptor takes no slot.
    // With stop, listener, client, two waiting and one refused, the slots are 0, 1, 2, 3-4 and 5.
    // An index is meaningful only under the same condition that added its entry.
    const std::size_t stopAt = fds.size();
    if (stop_ >= 0) fds.push_back({stop_, POLLIN, 0});
    const std::size_t listenerAt = fds.size();
    if (listener_) fds.push_back({listener_->fd(), POLLIN, 0});
    const std::size_t clientAt = fds.size();
    // POLLOUT is asked for only while bytes wait; a socket with room is writable all the time, and
    // poll would return at once on every turn.
    if (client_)
        fds.push_back({client_->descriptor(), static_cast<short>(POLLIN | (client_->backlog() ? POLLOUT : 0)), 0});
    const std::size_t waitingAt = fds.size();
    for (const Connection& c : waiting_) fds.push_back({c.descriptor(), POLLIN, 0});
    const std::size_t refusedAt = fds.size();
    for (const Connection& c : refused_)
        fds.push_back({c.descriptor(), static_cast<short>(POLLIN | (c.backlog() ? POLLOUT : 0)), 0});

    Looked looked;
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) return looked;  // EINTR: the caller looks again
    // Looked at before any connection is read, so what clients have sent stays in their sockets.
    if (stop_ >= 0 && (fds[stopAt].revents & POLLIN)) {
        looked.stop = true;
        return looked;
    }
    // poll reports POLLHUP and POLLERR unasked; receive() is what then finds the connection closed
    // or failed.
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if (client_) {
        const short events = fds[clientAt].revents;
        if ((events & kReadable) && !client_->receive()) hangUp("left");
        if (client_ && (events & POLLOUT)) client_->flush();
    }
    // Reached on a timeout as well, when no descriptor is ready: the loops below are what let
    // expired connections go.
    const auto now = Clock::now();
    // Connections refused earlier: answered until they leave or their time is up.
    std::vector<Connection> stillRefused;
    for (std::size_t i = 0; i < refused_.size(); ++i) {
        Connection& c = refused_[i];
        const short events = fds[refusedAt + i].revents;
        // A connection not moved to stillRefused is destroyed when that list replaces refused_.
        if ((events & kReadable) && !c.receive()) continue;
        answerRefused(c);
        if (events & POLLOUT) c.flush();
        // One that floods requests without reading the refusals goes at once, not after piling them up.
        if (!c.failed() && c.backlog() <= kMaxBacklog && now - c.opened() < kRefusalLimit)
            stillRefused.push_back(std::move(c));
    }
    refused_ = std::move(stillRefused);
    // Silent connections that spoke: the first whole packet takes the session if it is free.
    std::vector<Connection> stillWaiting;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        Connection& c = waiting_[i];
        if ((fds[waitingAt + i].revents & kReadable) && !c.receive()) continue;  // a probe: closed, never spoke
        if (c.hasPacket()) {
            // If two connections have a whole packet in the same pass, the earlier one takes the
            // session and the later one finds client_ set and is refused.
            if (!client_) {
                adopt(std::move(c));
                looked.attached = true;
            } else {
                answerRefused(c);
                if (refused_.size() >= kMaxWaitingConnections) refused_.erase(refused_.begin());
                refused_.push_back(std::move(c));
            }
            continue;
        }
        // Acks, NAKs and interrupts before a first packet ask nothing of a session not yet
        // theirs; kept, a flood of them would grow without bound until kSilentLimit.
        c.events().clear();
        // Counted from the opening, so stray bytes sent now and then do not extend the time.
        if (now - c.opened() < kSilentLimit) stillWaiting.push_back(std::move(c));
    }
    waiting_ = std::move(stillWaiting);
    // Comes last because the loops above match waiting_ to poll slots by index, and accepting adds
    // and removes entries.
    if (listener_ && (fds[listenerAt].revents & POLLIN)) acceptWaiting();
    return looked;
}

// One look may end with nobody attached, on a signal or when a silent connection expires, so it
// repeats with a fresh deadline.
bool GdbServer::awaitClient() {
    while (!client_)
        if (look(nextDeadlineMs()).stop) return false;
    return true;
}

// The session learns the reason even with no client. A stop reply goes out only if a continue or
// step is outstanding, and once per resume; a client that has just attached, or whose monitor
// command moved the target, gets none.
GdbServer::Resume GdbServer::halted(const StopReason& reason) {
    session_.stopped(reason);
    if (!client_) return Resume::Detached;
    if (resumed_) {
        resumed_ = false;
        sendPacket(session_.stopReply());
    }
    checkClient();
    if (!client_) return Resume::Detached;
    return serve();
}

// Drains decoded events before polling: the packet that took the session, or those kept while the
// target ran, are already out of the socket, and poll would not report them.
GdbServer::Resume GdbServer::serve() {
    for (;;) {
        // Events are taken in order; those behind a resume wait for the next halt.
        std::size_t taken = 0;
        // Removes the events already taken. If the third of five is a continue, taken is 3 and the
        // last two stay for the next halt. It must run before a return that leaves the client
        // attached, or those events would be served again.
        auto keepRest = [&] {
            if (client_) {
                auto& events = client_->events();
                events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(taken));
            }
        };
        while (client_ && taken < client_->events().size()) {
            // Moved out and counted first, so the event outlives a hang-up that destroys the
            // vector it came from.
            PacketEvent event = std::move(client_->events()[taken++]);
            switch (event.kind) {
            case Kind::Ack:
            case Kind::Interrupt: break;  // an interrupt of a target already halted asks nothing
            case Kind::Nak:
                // Goes through sendRaw() with the framed bytes as they were, so lastSent_ is
                // unchanged and can be resent again.
                if (ackMode_ && !lastSent_.empty()) sendRaw(lastSent_);
                break;
            case Kind::BadChecksum:
                if (ackMode_) sendRaw("-");
                break;
            case Kind::Overlong:
                // Acknowledged although it was too long: a NAK would only bring the same packet
                // back.
                if (ackMode_) sendRaw("+");
                sendPacket("E05");
                break;
            case Kind::Packet: {
                if (ackMode_) sendRaw("+");
                Outcome outcome;
                try {
                    outcome = session_.handle(event.payload);
                } catch (const std::exception&) {
                    // Whatever a packet makes fail, the client gets an error and the run goes on.
                    outcome = {Outcome::Action::Stay, "E01", false, false};
                }
                if (outcome.reply) sendPacket(*outcome.reply);
                // Switched off after this packet's own "+" has gone; from the next event on, no
                // "+" or "-" is sent and NAKs are ignored.
                if (outcome.startNoAck) ackMode_ = false;
                switch (outcome.action) {
                case Outcome::Action::Stay:
                    // resumed_ stays false here, which is why the next halted() sends no stop
                    // reply.
                    if (outcome.runOn) {
                        keepRest();
                        return Resume::RunOn;
                    }
                    break;
                case Outcome::Action::Continue: keepRest(); resumed_ = true; return Resume::Continue;
                case Outcome::Action::Step: keepRest(); resumed_ = true; return Resume::Step;
                case Outcome::Action::Detach: hangUp("detached"); return Resume::Detached;
                case Outcome::Action::Kill: hangUp("killed the run"); return Resume::Killed;
                }
                break;
            }
            }
            // Checked after every event, so a long batch of requests cannot grow the outbox far
            // past its limit before the client is dropped.
            checkClient();
        }
        keepRest();
        if (!client_) return Resume::Detached;
        if (look(nextDeadlineMs()).stop) return Resume::Stopped;
        checkClient();
        if (!client_) return Resume::Detached;
    }
}

// Does not block. Sorts the client's events: an interrupt is consumed and reported, acks are
// dropped, a NAK is answered at once, and the rest stay for serve().
GdbServer::Poll GdbServer::pollWhileRunning() {
    // Remembers that there was a client before look() can lose it, or that output() dropped one
    // since the last call; the exchange clears that flag so the loss is reported once.
    const bool had = client_.has_value() || std::exchange(droppedUnseen_, false);
    const Looked looked = look(0);
    if (looked.stop) return Poll::Running;  // the owner sees the stop itself
    checkClient();
    if (!client_) return had ? Poll::Detached : Poll::Running;
    // The new client's events are left untouched, for serve() to take once the owner has halted
    // the target.
    if (looked.attached) return Poll::Attach;
    std::vector<PacketEvent>& events = client_->events();
    std::size_t pendingPackets = 0;
    bool interrupt = false;
    std::vector<PacketEvent> kept;
    for (PacketEvent& event : events) {
        if (interrupt) {
            kept.push_back(std::move(event));  // served once halted
            continue;
        }
        switch (event.kind) {
        case Kind::Interrupt: interrupt = true; break;
        case Kind::Ack: break;
        case Kind::Nak:
            if (ackMode_ && !lastSent_.empty()) sendRaw(lastSent_);
            break;
        default:
            // Events kept by earlier calls are counted again, so the limit holds across calls: the
            // first 15 stay and the 16th and later are dropped.
            if (++pendingPackets < kMaxPendingPackets) kept.push_back(std::move(event));
        }
    }
    events = std::move(kept);
    // Left until the scan is over, because a hang-up would destroy the vector that events refers
    // to.
    checkClient();
    if (!client_) return Poll::Detached;
    return interrupt ? Poll::Interrupt : Poll::Running;
}

// The protocol takes console text only while the client waits for a stop reply, hence the test of
// resumed_. The text travels in hex: "hi" is sent as O6869.
void GdbServer::output(std::string_view text) {
    if (!client_ || !resumed_ || text.empty()) return;
    sendPacket("O" + toHex(text));
    checkClient();
    if (!client_) droppedUnseen_ = true;
}

// Only a client waiting on a continue or step gets the exit reply. Everything is then closed, so
// no later client can attach.
void GdbServer::runEnded(const RunEnd& end) {
    if (client_ && resumed_) {
        sendPacket(Session::exitReply(end));
        // A short grace for the goodbye to leave; a stop signal cuts it short.
        const auto until = Clock::now() + kGoodbyeLimit;
        while (client_ && client_->backlog() > 0 && !client_->failed() && Clock::now() < until) {
            pollfd fds[2] = {{client_->descriptor(), POLLOUT, 0}, {stop_, POLLIN, 0}};
            // With no stop descriptor only the first entry is polled.
            if (::poll(fds, stop_ >= 0 ? 2 : 1, millisecondsUntil(until, Clock::now())) > 0) {
                if (stop_ >= 0 && (fds[1].revents & POLLIN)) break;
                client_->flush();
            }
        }
    }
    hangUp("the run ended");
    waiting_.clear();
    refused_.clear();
    listener_.reset();
}

// Stores the finished frame, so a resend after a NAK is byte for byte the same.
void GdbServer::sendPacket(const std::string& payload) {
    lastSent_ = framePacket(runLengthEncode(payload));
    sendRaw(lastSent_);
}

void GdbServer::sendRaw(std::string_view bytes) {
    if (client_) client_->send(bytes);
}

}  // namespace beamdraw::gdb
