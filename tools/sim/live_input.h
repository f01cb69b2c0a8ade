// What reaches a running simulation from outside, looked at between the application's
// handler calls: bytes a client wrote to the pseudo-terminal, the live button key (a line
// on standard input: Enter pushes the button), and the stop signals SIGINT, SIGTERM, SIGHUP
// (the terminal went away) and SIGPIPE (standard output was closed, as by `| head -1`):
// each stops the run as it stands, writing its picture, trace and summary.
//
// The pseudo-terminal's bytes come stamped with the moment they arrived (PtyIntake), so
// they can enter the line when they arrived. While the link has enough bytes queued they
// are not taken: the intake fills, then the terminal's buffer, and the writer blocks, as
// on a real serial line.
//
// With pacing, the device's virtual time is held back to the wall clock: it never runs
// ahead of it (when it would, the simulator waits until the device is kLag behind, and
// wakes at once for input), so a byte stamped with the wall clock always finds the device
// before the moment it came, and enters the line at that moment. Without pacing only the
// signals are watched, about every 10 ms of wall time.
#pragma once

#include "pty_intake.h"
#include "pty_port.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace beamdraw::sim {

struct LiveOptions {
    bool pty = false;
    bool key = false;       // read standard input for the button key
    bool realtime = false;  // pace virtual time to the wall clock
    // Take the stop signals here; without, the program that runs the simulator watches them
    // and stops the run with requestStop().
    bool signals = true;
};

struct LiveEvents {
    std::vector<PtyArrival> arrivals;  // from the pseudo-terminal, in order
    unsigned presses = 0;             // Enter hits
    bool stop = false;                // a stop signal came
    int signal = 0;                   // which one
};

// "SIGTERM", or "SIGPIPE: standard output was closed": for the summary.
std::string describeStopSignal(int signal);

class LiveInput {
public:
    // Throws PtyError.
    explicit LiveInput(LiveOptions options);
    ~LiveInput();
    LiveInput(const LiveInput&) = delete;
    LiveInput& operator=(const LiveInput&) = delete;

    // How far behind the wall clock a paced device is let fall before it runs again: a
    // thousand waits a second at most, however idle the device.
    static constexpr std::uint64_t kLag = 1'000'000'000;  // 1 ms

    const PtyPort* pty() const { return pty_.get(); }
    // Between handler calls, with the device's virtual time since the run began. Without
    // takeBytes the pseudo-terminal's bytes are left waiting (the link has enough queued).
    LiveEvents service(std::uint64_t virtualPicoseconds, bool takeBytes = true);
    // Inside a call into the image (a host service, the receive loop): holds the device
    // back to the wall clock, as between calls. The stop signal that came meanwhile, or 0.
    int holdUntil(std::uint64_t virtualPicoseconds);
    // The pseudo-terminal's bytes that arrived so far (cheap when none did).
    std::vector<PtyArrival> takeArrivals();
    // The device's time a wall-clock moment stands for.
    std::uint64_t virtualOf(std::chrono::steady_clock::time_point at) const;
    // Inside a call into the image: the stop signal that arrived, or 0. Cheap enough to ask
    // often; it looks at most every few milliseconds of wall time.
    int stopSignalled();
    // Readable once a stop signal has come (for a wait elsewhere to end on it), and what
    // takes the signals that came (the last one's number, or 0), so none is left pending.
    int signalDescriptor() const { return signals_; }
    int takeStopSignal();
    // A stop signal was taken (it no longer shows on signalDescriptor()).
    bool stopTaken() const { return stopTaken_; }
    // Stops the run as a signal would, from any thread; `signal` is the one to name (0: none).
    void requestStop(int signal);
    // The device stood still this long (halted in a debugger): the pacing does not make up for it.
    void holdClock(std::chrono::steady_clock::duration held) { start_ += held; }
    // Wall time since the run began.
    std::uint64_t wallPicoseconds() const;
    // The run begins now (it waited for something before its first instruction).
    void restartClock();

private:
    using Clock = std::chrono::steady_clock;
    void poll(Clock::duration timeout, LiveEvents& events);

    LiveOptions options_;
    std::unique_ptr<PtyPort> pty_;
    std::unique_ptr<PtyIntake> intake_;
    int signals_ = -1;      // the stop signals' descriptor, or requestStop's alone
    int requested_ = -1;    // readable once requestStop() was called
    std::atomic<int> requestedSignal_{0};
    bool stopTaken_ = false;
    sigset_t previousMask_{};
    bool keyOpen_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastLook_ = start_;
    Clock::time_point lastSignalLook_ = start_;
};

}  // namespace beamdraw::sim
