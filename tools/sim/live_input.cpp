/*
 * Gathers the pseudo-terminal's bytes, Enter presses and stop requests for the run, and holds a
 * paced device back to the wall clock. service() does this between handler calls; holdUntil() and
 * stopSignalled() cover the time inside a call and look at stops alone. Stops come through a
 * signalfd, an eventfd written by requestStop(), or both, and takeStopSignal() empties them. When
 * signals are not taken here, signals_ equals requested_, and the code compares the two to tell
 * the modes apart.
 */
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

constexpr auto kLookInterval = std::chrono::milliseconds(10);
constexpr auto kPacedLookInterval = std::chrono::milliseconds(1);
constexpr auto kSignalLookInterval = std::chrono::milliseconds(5);

// Until the wall clock is kLag past the device's time; at most a second at a time, so the
// caller looks at the world again.
std::chrono::nanoseconds untilBehind(std::uint64_t virtualPicoseconds, std::uint64_t wall) {
    // Picoseconds in, nanoseconds out. With the device at 5 ms and the wall at 3 ms, the wait is 5
    // + 1 - 3 = 3 ms, which leaves the wall at 6 ms, kLag past the device. The arithmetic is
    // unsigned, so callers first check that the device is ahead of the wall.
    return std::chrono::nanoseconds(std::min<std::uint64_t>((virtualPicoseconds + LiveInput::kLag - wall) / 1000,
                                                            1'000'000'000));
}

}  // namespace

LiveInput::LiveInput(LiveOptions options) : options_(options), keyOpen_(options.key) {
    if (options_.pty) pty_ = std::make_unique<PtyPort>();
    requested_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (requested_ < 0) throw std::runtime_error(std::string("cannot make the stop descriptor: ") + std::strerror(errno));
    if (!options_.signals) {
        // Stopped by requestStop() alone (the process's signals are someone else's).
        signals_ = requested_;
        if (pty_) intake_ = std::make_unique<PtyIntake>(*pty_);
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
    // Its thread starts with the stop signals blocked, so they all come to the descriptor.
    try {
        if (pty_) intake_ = std::make_unique<PtyIntake>(*pty_);
    } catch (...) {
        ::close(signals_);
        ::sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
        throw;
    }
}

LiveInput::~LiveInput() {
    takeStopSignal();  // none left pending to end the process once unblocked
    // Without a signalfd both names hold one descriptor, which must be closed once, and the signal
    // mask was never changed.
    if (signals_ != requested_) {
        ::close(signals_);
        ::sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    ::close(requested_);
}

void LiveInput::requestStop(int signal) {
    // Stored before the write, so a thread woken by the descriptor finds the number already there.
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

// Counted from start_, which holdClock() moves forward, so time spent halted does not count.
std::uint64_t LiveInput::wallPicoseconds() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
    return static_cast<std::uint64_t>(elapsed.count()) * 1000;
}

void LiveInput::restartClock() {
    start_ = Clock::now();
    lastLook_ = start_;
}

std::uint64_t LiveInput::virtualOf(Clock::time_point at) const {
    // A moment before the start maps to 0; the negative difference would otherwise wrap to a huge
    // unsigned time.
    if (at <= start_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at - start_).count()) * 1000;
}

// Paced and ahead of the wall, it sleeps in poll(), which input can end early. Paced but not
// ahead, it glances without waiting, at most once a millisecond; unpaced, every 10 ms at most.
LiveEvents LiveInput::service(std::uint64_t virtualPicoseconds, bool takeBytes) {
    LiveEvents events;
    const auto now = Clock::now();
    if (options_.realtime) {
        const std::uint64_t wall = wallPicoseconds();
        if (virtualPicoseconds > wall) {
            poll(untilBehind(virtualPicoseconds, wall), events);
            // The clock is read again because the wait may have lasted up to a second.
            lastLook_ = Clock::now();
        } else if (now - lastLook_ >= kPacedLookInterval) {
            poll(Clock::duration::zero(), events);
            lastLook_ = now;
        }
    } else if (now - lastLook_ >= kLookInterval) {
        poll(Clock::duration::zero(), events);
        lastLook_ = now;
    }
    // Taken after the wait, so bytes that arrived during it are included.
    if (takeBytes) events.arrivals = takeArrivals();
    return events;
}

// Standard input is not watched here, so a key press waits for the next service(). One wait is at
// most a second, so a return of 0 does not prove that the wall has caught up.
int LiveInput::holdUntil(std::uint64_t virtualPicoseconds) {
    if (!options_.realtime) return 0;
    const std::uint64_t wall = wallPicoseconds();
    if (virtualPicoseconds <= wall) return 0;
    // A stop signal, or requestStop(), ends the wait.
    std::array<pollfd, 2> stops{{{signals_, POLLIN, 0}, {requested_, POLLIN, 0}}};
    // With a shared descriptor the second entry would only repeat the first.
    const nfds_t watched = signals_ != requested_ ? 2 : 1;
    const auto wait = untilBehind(virtualPicoseconds, wall);
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
    if (::ppoll(stops.data(), watched, &timeout, nullptr) > 0) return takeStopSignal();
    return 0;
}

std::vector<PtyArrival> LiveInput::takeArrivals() {
    if (!intake_ || !intake_->waiting()) return {};
    return intake_->take();
}

// Within 5 ms of the last look the answer is 0 without looking; a signal that came meanwhile stays
// pending for a later call.
int LiveInput::stopSignalled() {
    const auto now = Clock::now();
    if (now - lastSignalLook_ < kSignalLookInterval) return 0;
    lastSignalLook_ = now;
    return takeStopSignal();
}

int LiveInput::takeStopSignal() {
    int signal = 0;
    // Skipped for a shared descriptor: this larger read would empty the eventfd's counter, and the
    // request would be lost before the read below.
    if (signals_ != requested_) {
        signalfd_siginfo info;
        while (::read(signals_, &info, sizeof info) == sizeof info) signal = static_cast<int>(info.ssi_signo);
    }
    std::uint64_t count = 0;
    // One read resets the counter, so several requests count as one stop. A real signal takes
    // precedence over a request, and requestStop(0) is reported as SIGTERM.
    if (::read(requested_, &count, sizeof count) == sizeof count && count > 0 && signal == 0)
        signal = requestedSignal_ != 0 ? requestedSignal_.load() : SIGTERM;
    if (signal != 0) stopTaken_ = true;
    return signal;
}

void LiveInput::poll(Clock::duration wait, LiveEvents& events) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = {signals_, POLLIN, 0};
    // Slot 0 is always signals_, so index 0 can mean "not watched". With a signalfd and the key,
    // the slots are 0, 1 and 2; with a shared descriptor the key moves to slot 1.
    const nfds_t requestedIndex = signals_ != requested_ ? count++ : 0;
    if (requestedIndex) fds[requestedIndex] = {requested_, POLLIN, 0};
    const nfds_t keyIndex = keyOpen_ ? count++ : 0;
    if (keyOpen_) fds[keyIndex] = {STDIN_FILENO, POLLIN, 0};

    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int ready = ::ppoll(fds.data(), count, &timeout, nullptr);
    if (ready <= 0) return;  // timeout, or a signal we do not watch: look again next time
    if ((fds[0].revents & POLLIN) || (requestedIndex && (fds[requestedIndex].revents & POLLIN))) {
        events.signal = takeStopSignal();
        // Set from the signal actually taken, not from readiness, so a stop already drained
        // elsewhere is not reported twice.
        events.stop = events.signal != 0;
    }
    // A hang-up is handled too: left in the set, it would end each paced wait at once. The read
    // then returns 0 and the key is closed.
    if (keyOpen_ && (fds[keyIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::array<char, 256> typed;
        const ssize_t got = ::read(STDIN_FILENO, typed.data(), typed.size());
        if (got <= 0) {
            keyOpen_ = false;  // standard input ended: no more key presses
            return;
        }
        // Newlines are counted, not characters: "ab" and two Enters give 2 presses. Input beyond
        // 256 bytes is left for the next look.
        events.presses += static_cast<unsigned>(std::count(typed.begin(), typed.begin() + got, '\n'));
    }
}

}  // namespace beamdraw::sim
