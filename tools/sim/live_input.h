// What reaches a running simulation from outside, looked at between the application's
// handler calls: bytes a client wrote to the pseudo-terminal, the live button key (a line
// on standard input: Enter pushes the button), and SIGINT/SIGTERM (stop the run as it
// stands, writing its picture, trace and summary).
//
// With pacing, the device's virtual time is held back to the wall clock: when the device
// runs ahead, the simulator waits, and wakes at once for input. Without pacing only the
// signals are watched, about every 10 ms of wall time.
#pragma once

#include "pty_port.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace beamdraw::sim {

struct LiveOptions {
    bool pty = false;
    bool key = false;       // read standard input for the button key
    bool realtime = false;  // pace virtual time to the wall clock
};

struct LiveEvents {
    std::vector<std::uint8_t> bytes;  // from the pseudo-terminal, in order
    unsigned presses = 0;             // Enter hits
    bool stop = false;                // SIGINT or SIGTERM
};

class LiveInput {
public:
    // Throws PtyError.
    explicit LiveInput(LiveOptions options);
    ~LiveInput();
    LiveInput(const LiveInput&) = delete;
    LiveInput& operator=(const LiveInput&) = delete;

    const PtyPort* pty() const { return pty_.get(); }
    // Between handler calls, with the device's virtual time since the run began.
    LiveEvents service(std::uint64_t virtualPicoseconds);
    // Inside a call into the image: has a stop signal arrived? Cheap enough to ask often; it
    // looks at most every few milliseconds of wall time.
    bool stopSignalled();
    // Readable once SIGINT or SIGTERM has come (for a wait elsewhere to end on it), and what
    // takes the signals that came, so none is left pending when the run ends.
    int signalDescriptor() const { return signals_; }
    bool takeStopSignal();
    // The device stood still this long (halted in a debugger): the pacing does not make up for it.
    void holdClock(std::chrono::steady_clock::duration held) { start_ += held; }
    // Wall time since the run began.
    std::uint64_t wallPicoseconds() const;

private:
    void poll(int timeoutMs, LiveEvents& events);

    using Clock = std::chrono::steady_clock;
    LiveOptions options_;
    std::unique_ptr<PtyPort> pty_;
    int signals_ = -1;
    sigset_t previousMask_{};
    bool keyOpen_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastLook_ = start_;
    Clock::time_point lastSignalLook_ = start_;
};

}  // namespace beamdraw::sim
