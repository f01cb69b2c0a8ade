/*
 * Buffers a stream's text and writes it out under poll(), so that the wait for a slow reader can
 * end. overflow(), xsputn() and sync() all go through drain(), which leaves the buffer empty on
 * success and failure alike. stoppedAt_ outlives a single drain: the grace runs once, from when
 * the stop is first noticed, not anew for each write.
 */
#include "stop_aware_output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits.h>
#include <utility>

namespace beamdraw::sim {

using Clock = std::chrono::steady_clock;

StopAwareOutput::StopAwareOutput(std::ostream& stream, int fd, int stopDescriptor, std::function<bool()> stopTaken)
    : stream_(stream), previous_(stream.rdbuf()), fd_(fd), stop_(stopDescriptor), stopTaken_(std::move(stopTaken)) {
    // Text still in the stream's own buffer goes out first, or it would appear after newer text.
    previous_->pubsync();
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    stream_.rdbuf(this);
}

StopAwareOutput::~StopAwareOutput() {
    drain();
    // rdbuf() clears the stream's state: a failure seen here must still show afterwards.
    const std::ios_base::iostate state = stream_.rdstate();
    stream_.rdbuf(previous_);
    stream_.setstate(state);
}

StopAwareOutput::int_type StopAwareOutput::overflow(int_type c) {
    if (!drain()) return traits_type::eof();
    // An eof argument asks for a flush only: not_eof() reports success and no character is stored.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize StopAwareOutput::xsputn(const char* text, std::streamsize count) {
    std::streamsize put = 0;
    while (put < count) {
        // A count short of what was asked tells the stream that the write failed.
        if (pptr() == epptr() && !drain()) return put;
        const auto room = std::min<std::streamsize>(epptr() - pptr(), count - put);
        std::memcpy(pptr(), text + put, static_cast<std::size_t>(room));
        pbump(static_cast<int>(room));
        put += room;
    }
    return put;
}

int StopAwareOutput::sync() { return drain() ? 0 : -1; }

bool StopAwareOutput::drain() {
    const char* next = pbase();
    while (next < pptr()) {
        if (!stoppedAt_ && stopTaken_()) stoppedAt_ = Clock::now();
        int timeoutMs = -1;
        if (stoppedAt_) {
            const auto left = *stoppedAt_ + kGrace - Clock::now();
            // Rounding up keeps a remaining 0.4 ms from ending the wait early. The floor of 0
            // matters because a negative timeout makes poll() wait without limit.
            timeoutMs = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_, POLLIN, 0}};
        // Once the stop is noted its descriptor is left out: still readable, it would make poll()
        // return at once and the loop spin through the grace.
        const int ready = ::poll(fds, stop_ >= 0 && !stoppedAt_ ? 2 : 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // At most PIPE_BUF at once: a pipe that says it has room takes that much without waiting.
            const auto size = std::min<std::ptrdiff_t>(pptr() - next, PIPE_BUF);
            const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(size));
            if (written > 0) {
                next += written;
                continue;
            }
            if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;  // the file's own error (a full disk, a closed pipe)
        }
        if (ready > 0 && stop_ >= 0 && !stoppedAt_ && (fds[1].revents & POLLIN)) {
            stoppedAt_ = Clock::now();
            continue;
        }
        if (ready == 0) {
            errno = EAGAIN;  // the grace after the stop is over: no reader takes it
            break;
        }
    }
    const bool whole = next >= pptr();
    // On failure this drops the unwritten rest, so a later drain does not try it again.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return whole;
}

}  // namespace beamdraw::sim
