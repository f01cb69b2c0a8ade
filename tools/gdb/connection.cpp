#include "connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace beamdraw::gdb {

Connection::Connection(int descriptor, std::size_t maxPacket) : fd_(descriptor), decoder_(maxPacket) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    const int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // The kernel keeps a few packets' worth for a client; what it does not take waits in the
    // outbox, where the server sees it pile up (kMaxBacklog) instead of megabytes hidden in a
    // buffer the kernel grows for it.
    const int window = kSendWindow;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &window, sizeof window);
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      opened_(other.opened_),
      decoder_(std::move(other.decoder_)),
      events_(std::move(other.events_)),
      outbox_(std::move(other.outbox_)),
      lastProgress_(other.lastProgress_),
      failed_(other.failed_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        opened_ = other.opened_;
        decoder_ = std::move(other.decoder_);
        events_ = std::move(other.events_);
        outbox_ = std::move(other.outbox_);
        lastProgress_ = other.lastProgress_;
        failed_ = other.failed_;
    }
    return *this;
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Connection::receive() {
    if (failed_) return false;
    std::array<char, 4096> buffer;
    // One read: a client that floods us is served a piece at a time, between other work.
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got > 0) {
        decoder_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), events_);
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    failed_ = true;  // closed (0) or broken
    return false;
}

bool Connection::hasPacket() const {
    // Framed as a packet, whether or not its checksum or length holds: a client speaking.
    return std::any_of(events_.begin(), events_.end(), [](const PacketEvent& e) {
        return e.kind == PacketEvent::Kind::Packet || e.kind == PacketEvent::Kind::BadChecksum ||
               e.kind == PacketEvent::Kind::Overlong;
    });
}

void Connection::send(std::string_view bytes) {
    if (failed_) return;
    if (outbox_.empty()) lastProgress_ = Clock::now();
    outbox_.append(bytes);
    flush();
}

bool Connection::flush() {
    while (!failed_ && !outbox_.empty()) {
        const ssize_t sent = ::send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            outbox_.erase(0, static_cast<std::size_t>(sent));
            lastProgress_ = Clock::now();
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        failed_ = true;
    }
    return !failed_;
}

Connection::Clock::duration Connection::stalledFor(Clock::time_point now) const {
    return outbox_.empty() ? Clock::duration::zero() : now - lastProgress_;
}

}  // namespace beamdraw::gdb
