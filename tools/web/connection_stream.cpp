/*
 * Serves a request already held in memory and sends its answer to the client's socket. Reads are
 * copies out of that memory and cannot block, while a write alternates between a non-blocking send
 * and a poll that watches both the client's socket and the stop descriptor. A timeout, a stop seen
 * while waiting, a socket error or a cut leaves the stream broken for good, and later writes fail
 * at once.
 */
#include "connection_stream.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace beamdraw::web {
namespace {

void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    } else {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
        port = ntohs(in4.sin_port);
    }
    ip = text;
}

}  // namespace

ConnectionStream::ConnectionStream(int socket, std::string request, int stopFd, std::chrono::milliseconds writeLimit)
    : socket_(socket), request_(std::move(request)), stopFd_(stopFd), writeLimit_(writeLimit) {}

// Returns 0 once everything is consumed. read_ never passes the request's size, so the subtraction
// cannot wrap.
ssize_t ConnectionStream::read(char* ptr, size_t size) {
    const std::size_t count = std::min(size, request_.size() - read_);
    std::memcpy(ptr, request_.data() + read_, count);
    read_ += count;
    return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (broken()) return -1;
    // The deadline covers the whole call, not each send, so a client that takes a few bytes at a
    // time cannot extend it.
    const auto deadline = Clock::now() + writeLimit_;
    std::size_t done = 0;
    while (done < size) {
        // MSG_DONTWAIT turns a full socket into EAGAIN, so that the wait happens in the poll
        // below, and MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE.
        const ssize_t sent = ::send(socket_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The client's side is full: it reads slower than the answer comes, or not at all.
            const auto now = Clock::now();
            if (stalledSince_.load() == 0) stalledSince_ = now.time_since_epoch().count();
            // Rounded up: 0.4 ms left must become a 1 ms wait, since 0 would end the write before
            // its deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            if (left > 0 && !cut_) {
                pollfd fds[2] = {{socket_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
                const int ready = ::poll(fds, 2, static_cast<int>(left));
                // A poll that timed out also continues: one last send is tried, then nothing is
                // left and the write fails.
                if (ready >= 0 && !(fds[1].revents & POLLIN) && !cut_) continue;
                if (ready < 0 && errno == EINTR) continue;
            }
        }
        failed_ = true;
        break;
    }
    stalledSince_ = 0;
    return failed_ ? -1 : static_cast<ssize_t>(done);
}

void ConnectionStream::cut() {
    // The flag goes first, so that a write woken by the shutdown already sees it.
    cut_ = true;
    ::shutdown(socket_, SHUT_RDWR);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    port = 0;
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) addressOf(address, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    port = 0;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) addressOf(address, ip, port);
}

}  // namespace beamdraw::web
