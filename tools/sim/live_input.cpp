#include "live_input.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace beamdraw::sim {
namespace {

constexpr std::uint64_t kPicosecondsPerMs = 1'000'000'000;
constexpr auto kLookInterval = std::chrono::milliseconds(10);
constexpr auto kPacedLookInterval = std::chrono::milliseconds(1);
constexpr auto kSignalLookInterval = std::chrono::milliseconds(5);

}  // namespace

LiveInput::LiveInput(LiveOptions options) : options_(options), keyOpen_(options.key) {
    if (options_.pty) pty_ = std::make_unique<PtyPort>();
    requested_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (requested_ < 0) throw std::runtime_error(std::string("cannot make the stop descriptor: ") + std::strerror(errno));
    if (!options_.signals) {
        signals_ = requested_;
        return;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stopSignals, signal);
    // Blocked, a signal waits for the descriptor below even where it is set to be ignored (a
    // write into a closed pipe then fails with EPIPE instead of ending the process).
    if (::sigprocmask(SIG_BLOCK, &stopSignals, &previousMask_) != 0)
        throw std::runtime_error(std::string("cannot block the stop signals: ") + std::strerror(errno));
    signals_ = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals_ < 0) {
        ::sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
        throw std::runtime_error(std::string("cannot watch the stop signals: ") + std::strerror(errno));
    }
}

LiveInput::~LiveInput() {
    takeStopSignal();  // none left pending to end the process once unblocked
    if (signals_ != requested_) {
        ::close(signals_);
        ::sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    ::close(requested_);
}

void LiveInput::requestStop(int signal) {
    requestedSignal_ = signal;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(requested_, &one, sizeof one);
}

std::string describeStopSignal(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP: the terminal went away";
    case SIGPIPE: return "SIGPIPE: standard output was closed";
    default: return "signal " + std::to_string(signal);
    }
}

std::uint64_t LiveInput::wallPicoseconds() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
    return static_cast<std::uint64_t>(elapsed.count()) * 1000;
}

void LiveInput::restartClock() {
    start_ = Clock::now();
    lastLook_ = start_;
}

LiveEvents LiveInput::service(std::uint64_t virtualPicoseconds, bool takeBytes) {
    LiveEvents events;
    const auto now = Clock::now();
    if (options_.realtime) {
        const std::uint64_t wall = wallPicoseconds();
        if (virtualPicoseconds > wall + kPicosecondsPerMs) {
            const auto ahead = (virtualPicoseconds - wall + kPicosecondsPerMs - 1) / kPicosecondsPerMs;
            poll(static_cast<int>(std::min<std::uint64_t>(ahead, 1000)), takeBytes, events);
            lastLook_ = Clock::now();
        } else if (now - lastLook_ >= kPacedLookInterval) {
            poll(0, takeBytes, events);
            lastLook_ = now;
        }
    } else if (now - lastLook_ >= kLookInterval) {
        poll(0, takeBytes, events);
        lastLook_ = now;
    }
    return events;
}

int LiveInput::stopSignalled() {
    const auto now = Clock::now();
    if (now - lastSignalLook_ < kSignalLookInterval) return 0;
    lastSignalLook_ = now;
    return takeStopSignal();
}

int LiveInput::takeStopSignal() {
    int signal = 0;
    if (signals_ != requested_) {
        signalfd_siginfo info;
        while (::read(signals_, &info, sizeof info) == sizeof info) signal = static_cast<int>(info.ssi_signo);
    }
    std::uint64_t count = 0;
    if (::read(requested_, &count, sizeof count) == sizeof count && count > 0 && signal == 0)
        signal = requestedSignal_ != 0 ? requestedSignal_.load() : SIGTERM;
    return signal;
}

void LiveInput::poll(int timeoutMs, bool takeBytes, LiveEvents& events) {
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    fds[count++] = {signals_, POLLIN, 0};
    const nfds_t requestedIndex = signals_ != requested_ ? count++ : 0;
    if (requestedIndex) fds[requestedIndex] = {requested_, POLLIN, 0};
    const bool readPty = pty_ && takeBytes;
    const nfds_t ptyIndex = readPty ? count++ : 0;
    if (readPty) fds[ptyIndex] = {pty_->fd(), POLLIN, 0};
    const nfds_t keyIndex = keyOpen_ ? count++ : 0;
    if (keyOpen_) fds[keyIndex] = {STDIN_FILENO, POLLIN, 0};

    const int ready = ::poll(fds.data(), count, timeoutMs);
    if (ready <= 0) return;  // timeout, or a signal we do not watch: look again next time
    if ((fds[0].revents & POLLIN) || (requestedIndex && (fds[requestedIndex].revents & POLLIN))) {
        events.signal = takeStopSignal();
        events.stop = events.signal != 0;
    }
    if (readPty && (fds[ptyIndex].revents & (POLLIN | POLLHUP))) pty_->readAvailable(events.bytes);
    if (keyOpen_ && (fds[keyIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::array<char, 256> typed;
        const ssize_t got = ::read(STDIN_FILENO, typed.data(), typed.size());
        if (got <= 0) {
            keyOpen_ = false;  // standard input ended: no more key presses
            return;
        }
        events.presses += static_cast<unsigned>(std::count(typed.begin(), typed.begin() + got, '\n'));
    }
}

}  // namespace beamdraw::sim
