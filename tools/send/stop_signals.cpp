/*
 * Turns stop and suspend signals into state that the send asks for at its own moments. The
 * constructor blocks them and opens a signalfd; take() empties it, keeps the first stop and
 * carries out a suspension at once, on the calling thread. stopped() and sleep() go through
 * take(), so a suspension can happen inside either. Threads started after the constructor inherit
 * the blocked mask; one started before does not.
 */
#include "stop_signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace beamdraw::send {
namespace {

constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSuspends[] = {SIGTSTP, SIGTTIN, SIGTTOU};

bool isStop(int signal) {
    for (const int stop : kStops)
        if (signal == stop) return true;
    return false;
}

}  // namespace

StopSignals::StopSignals() {
    sigset_t watched;
    sigemptyset(&watched);
    for (const int signal : kStops) sigaddset(&watched, signal);
    for (const int signal : kSuspends) sigaddset(&watched, signal);
    ::sigprocmask(SIG_BLOCK, &watched, &previous_);
    fd_ = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
}

StopSignals::~StopSignals() {
    // Signals still waiting are taken while blocked: a stop among them must set signal_, or
    // unblocking would let it end the process.
    take();
    if (fd_ >= 0) ::close(fd_);
    if (signal_ == 0) ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

void StopSignals::onSuspend(std::function<void()> before, std::function<void()> after) {
    beforeSuspend_ = std::move(before);
    afterSuspend_ = std::move(after);
}

std::string StopSignals::name(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGTSTP: return "SIGTSTP";
    default: return "signal " + std::to_string(signal);
    }
}

void StopSignals::take() {
    signalfd_siginfo info{};
    while (fd_ >= 0 && ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal = static_cast<int>(info.ssi_signo);
        if (isStop(signal)) {
            if (signal_ == 0) signal_ = signal;
        } else if (signal_ == 0) {
            suspend();  // once stopping, a Ctrl-Z is moot: the send is ending
        }
    }
}

// The process stops as the default action of SIGTSTP would stop it, with the port put
// back before and set up again after.
void StopSignals::suspend() {
    if (beforeSuspend_) beforeSuspend_();
    ::raise(SIGSTOP);  // returns once continued (fg, or SIGCONT)
    if (afterSuspend_) afterSuspend_();
}

bool StopSignals::stopped() {
    take();
    return signal_ != 0;
}

bool StopSignals::sleep(std::uint64_t picoseconds) {
    if (stopped()) return true;
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    // The deadline is absolute, so waits cut short do not add up and time spent suspended counts
    // towards it. Fractions are dropped: 1'500 ps become 1 ns.
    const std::uint64_t ns = picoseconds / 1000;
    until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        ++until.tv_sec;
    }
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) return false;
        timespec left{until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
        // Borrows a second, as ppoll takes no negative part: 5 s 100 ns less 4 s 900 ns is 1 s and
        // -800 ns, which becomes 0 s and 999'999'200 ns.
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1'000'000'000;
            --left.tv_sec;
        }
        pollfd watch{fd_, POLLIN, 0};
        const int ready = ::ppoll(&watch, fd_ >= 0 ? 1 : 0, &left, nullptr);
        // A suspension makes the descriptor readable too; stopped() carries it out, and the loop
        // waits for the rest.
        if (ready > 0 && stopped()) return true;
        if (ready < 0 && errno != EINTR) return stopped();
    }
}

}  // namespace beamdraw::send
