// SIGINT, SIGTERM and SIGHUP as something to wait on: while a StopSignals lives they are
// blocked and read from a signalfd, so a send in progress finishes its command, restores
// the port and ends with its own exit code instead of dying with the port half set up.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>

namespace beamdraw::send {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // A stop signal has arrived (now or earlier).
    bool stopped();
    // Waits up to `picoseconds`; true if a stop signal arrived meanwhile.
    bool sleep(std::uint64_t picoseconds);
    // The descriptor that becomes readable on a stop signal, to poll beside others.
    int fd() const { return fd_; }
    // Takes a pending signal off the descriptor and remembers it.
    void take();
    int signal() const { return signal_; }

private:
    sigset_t previous_{};
    int fd_ = -1;
    int signal_ = 0;
};

}  // namespace beamdraw::send
