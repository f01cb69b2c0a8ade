// What a program writes to the pseudo-terminal, taken as it arrives: a thread of its own
// waits on the terminal and stamps each read with the moment it came, so the bytes can
// enter the infrared line when they arrived, however busy the simulated device was then.
// A pseudo-terminal keeps no timing of its own; this stamp is the only one there is.
//
// On a busy machine the thread, woken by the bytes, may wait for a processor: the kernel
// counts that wait (run_delay in /proc/thread-self/schedstat), and the stamp leaves it out.
// Measured here with more busy processes than cores, from write to stamp: at most 8 ms
// and 2.1 ms for one in a hundred uncorrected, 2.9 ms and 82 us corrected. Where the
// system allows it (root, or a real-time limit), the thread also runs at the lowest
// real-time priority, so that it is not kept waiting at all: it only waits and stamps.
//
// The intake holds at most a few KiB: while that much waits untaken it stops reading, the
// terminal's buffer fills and the writer blocks, as behind a real port.
#pragma once

#include "pty_port.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace beamdraw::sim {

struct PtyArrival {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;  // when they were there to read
    // Read as soon as a take made room after the intake had been full: the bytes (or some of
    // them) waited in the terminal behind the full intake, so they were there by that take.
    bool heldBack = false;
};

class PtyIntake {
public:
    static constexpr std::size_t kMostWaiting = 4096;

    // Starts reading the port (which must outlive the intake). Throws PtyError.
    explicit PtyIntake(PtyPort& port);
    ~PtyIntake();
    PtyIntake(const PtyIntake&) = delete;
    PtyIntake& operator=(const PtyIntake&) = delete;

    // Cheap: whether anything waits.
    bool waiting() const { return waiting_.load(std::memory_order_acquire) > 0; }
    // Everything that arrived so far, oldest first. Throws PtyError once reading failed.
    std::vector<PtyArrival> take();

private:
    void read();

    PtyPort& port_;
    int wake_ = -1;  // eventfd: a take made room, or the intake ends
    mutable std::mutex mutex_;
    std::deque<PtyArrival> arrived_;
    std::size_t bytes_ = 0;
    std::optional<std::string> failure_;
    std::atomic<std::size_t> waiting_{0};
    std::atomic<bool> ending_{false};
    std::thread reader_;
};

}  // namespace beamdraw::sim
