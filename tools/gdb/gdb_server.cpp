#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace beamdraw::gdb {
namespace {

using Kind = PacketEvent::Kind;

constexpr std::size_t kMaxPendingPackets = 16;

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

GdbServer::GdbServer(const ListenAddress& endpoint, Target& target, std::string targetXml, std::string memoryMapXml,
                     int stopDescriptor)
    : session_(target, std::move(targetXml), std::move(memoryMapXml)),
      stop_(stopDescriptor),
      address_(endpoint.host),
      decoder_(session_.packetSize()) {
    // An IPv6 address listens on IPv6, anything else on IPv4.
    sockaddr_storage where{};
    socklen_t whereSize = 0;
    const bool v6 = isIpv6(endpoint.host);
    if (v6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(where);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(endpoint.port);
        ::inet_pton(AF_INET6, endpoint.host.c_str(), &in6.sin6_addr);
        whereSize = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(where);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(endpoint.port);
        if (::inet_pton(AF_INET, endpoint.host.c_str(), &in4.sin_addr) != 1)
            throw GdbServerError("GDB server: '" + endpoint.host + "' is not an IP address");
        whereSize = sizeof in4;
    }
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw GdbServerError(systemError("GDB server: cannot make a socket"));
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), whereSize) != 0 || ::listen(listener_, 1) != 0) {
        const std::string shown = v6 ? "[" + endpoint.host + "]" : endpoint.host;
        const std::string message =
            systemError("GDB server: cannot listen on " + shown + ":" + std::to_string(endpoint.port));
        ::close(listener_);
        throw GdbServerError(message + " (pick another port, or 0 for any free one)");
    }
    socklen_t size = whereSize;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(where).sin6_port : reinterpret_cast<sockaddr_in&>(where).sin_port);
}

GdbServer::~GdbServer() {
    hangUp();
    if (listener_ >= 0) ::close(listener_);
}

void GdbServer::hangUp() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    waiting_ = false;
}

bool GdbServer::accept() {
    std::array<pollfd, 2> fds{{{listener_, POLLIN, 0}, {stop_, POLLIN, 0}}};
    for (;;) {
        const int ready = ::poll(fds.data(), stop_ >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (stop_ >= 0 && (fds[1].revents & POLLIN)) return false;
        if (fds[0].revents & POLLIN) break;
    }
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return false;
    const int yes = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // One client only: later ones are refused.
    ::close(listener_);
    listener_ = -1;
    served_ = true;
    return true;
}

GdbServer::Resume GdbServer::halted(const StopReason& reason) {
    session_.stopped(reason);
    if (client_ < 0) {
        if (served_) return Resume::Detached;
        if (!accept()) return Resume::Stopped;
    } else if (waiting_) {
        sendPacket(session_.stopReply());
    }
    waiting_ = false;
    return serve();
}

GdbServer::Resume GdbServer::serve() {
    for (;;) {
        while (!events_.empty()) {
            PacketEvent event = std::move(events_.front());
            events_.erase(events_.begin());
            switch (event.kind) {
            case Kind::Ack:
            case Kind::Interrupt: break;  // an interrupt of a target already halted asks nothing
            case Kind::Nak:
                if (ackMode_ && !lastSent_.empty()) sendRaw(lastSent_);
                break;
            case Kind::BadChecksum:
                if (ackMode_) sendRaw("-");
                break;
            case Kind::Overlong:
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
                    outcome = {Outcome::Action::Stay, "E01", false};
                }
                if (outcome.reply) sendPacket(*outcome.reply);
                if (outcome.startNoAck) ackMode_ = false;
                switch (outcome.action) {
                case Outcome::Action::Stay: break;
                case Outcome::Action::Continue: waiting_ = true; return Resume::Continue;
                case Outcome::Action::Step: waiting_ = true; return Resume::Step;
                case Outcome::Action::Detach: hangUp(); return Resume::Detached;
                case Outcome::Action::Kill: hangUp(); return Resume::Killed;
                }
                break;
            }
            }
            if (client_ < 0) return Resume::Detached;
        }
        bool stop = false;
        if (!receive(-1, stop)) {
            if (stop) return Resume::Stopped;
            hangUp();
            return Resume::Detached;
        }
    }
}

bool GdbServer::receive(int timeoutMs, bool& stop) {
    std::array<pollfd, 2> fds{{{client_, POLLIN, 0}, {stop_, POLLIN, 0}}};
    int ready;
    do {
        ready = ::poll(fds.data(), stop_ >= 0 ? 2 : 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return false;
    if (stop_ >= 0 && (fds[1].revents & POLLIN)) {
        stop = true;
        return false;
    }
    if (ready == 0) return true;
    std::array<char, 4096> buffer;
    const ssize_t got = ::recv(client_, buffer.data(), buffer.size(), 0);
    if (got <= 0) return false;
    decoder_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), events_);
    return true;
}

GdbServer::Poll GdbServer::pollWhileRunning() {
    if (client_ < 0) return Poll::Detached;
    bool stop = false;
    if (!receive(0, stop)) {
        if (stop) return Poll::Running;  // the owner sees the stop itself
        hangUp();
        return Poll::Detached;
    }
    std::size_t pendingPackets = 0;
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->kind == Kind::Interrupt) {
            events_.erase(it);
            return Poll::Interrupt;
        }
        if (it->kind == Kind::Ack || (it->kind == Kind::Nak && !ackMode_)) {
            it = events_.erase(it);
            continue;
        }
        if (it->kind == Kind::Nak) {
            sendRaw(lastSent_);
            it = events_.erase(it);
            continue;
        }
        // A packet: answered at the next halt. A client sends none while it waits; one that
        // floods them anyway has all but the first few dropped, so memory stays bounded.
        if (++pendingPackets >= kMaxPendingPackets) {
            it = events_.erase(it);
            continue;
        }
        ++it;
    }
    return Poll::Running;
}

void GdbServer::output(std::string_view text) {
    if (client_ < 0 || !waiting_ || text.empty()) return;
    sendPacket("O" + toHex(text));
}

void GdbServer::runEnded(const RunEnd& end) {
    if (client_ >= 0 && waiting_) sendPacket(Session::exitReply(end));
    hangUp();
}

void GdbServer::sendPacket(const std::string& payload) {
    lastSent_ = framePacket(runLengthEncode(payload));
    sendRaw(lastSent_);
}

void GdbServer::sendRaw(std::string_view bytes) {
    while (client_ >= 0 && !bytes.empty()) {
        const ssize_t sent = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            hangUp();  // the client went away; the run goes on without it
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace beamdraw::gdb
