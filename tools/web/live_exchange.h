// The one meeting point of the simulator thread and the web server's threads.
//
// The simulator publishes snapshots of the device between handler calls and collects what
// the page asked for (presses, restarts, resets) at the same moment; it takes what the page
// wants sent one item at a time, as its line has room, so what waits stays here, counted
// and bounded. Server threads read the newest snapshot and queue requests; they never touch
// the device itself. While the simulator thread is held (a debugger halted it) the page
// keeps the last snapshot and its requests wait in the queue.
#pragma once

#include "live_snapshot.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace beamdraw::web {

// One thing the page's sender puts on the line, as the remote sender would: a command and
// its NUL, with what a dropped script said around it.
struct PageSend {
    std::string bytes;                           // a command and its NUL (a script's @raw: no NUL)
    std::uint64_t silenceBefore = 0;             // a script's @pause before it
    std::optional<std::uint64_t> pauseAfterNul;  // a script's @pause-after-nul in force for it
    std::uint64_t linePicoseconds = 0;           // its bytes' time on the line and the pause behind
};

// What the page asked of the device since the simulator last looked.
struct PageRequests {
    unsigned presses = 0;   // push the button
    unsigned restarts = 0;  // push the button, and TaveloOS starts the application again
    unsigned resets = 0;    // start the application again at once
};

// What may wait to be sent at once: the queue is bounded in items, bytes and line time,
// so no page (or program) fills memory or queues hours of sending.
struct QueueLimits {
    std::size_t maxItems = 4096;
    std::size_t maxBytes = 256 * 1024;
    std::uint64_t maxLinePicoseconds = 120'000'000'000'000;  // 2 min
};

struct Waiting {
    std::size_t items = 0;
    std::size_t bytes = 0;
    std::uint64_t linePicoseconds = 0;
};

class LiveExchange {
public:
    enum class Queued { Accepted, Full, RunOver };

    explicit LiveExchange(QueueLimits limits = {});

    // Simulator side. publish() numbers the snapshot and wakes every waiting reader; an
    // ended run drops what still waits (counted in the snapshot's droppedSends).
    void publish(LiveSnapshot snapshot);
    PageRequests takeRequests();
    std::optional<PageSend> takeSend();
    Waiting waiting() const;

    // Server side.
    std::shared_ptr<const LiveSnapshot> latest() const;
    // The newest snapshot once it is newer than `seen`, or nullptr when none came in time
    // or close() was called.
    std::shared_ptr<const LiveSnapshot> waitNewer(std::uint64_t seen, std::chrono::milliseconds timeout) const;
    // All of them or none: Full (and `why` says which bound) when they do not fit.
    Queued queue(std::vector<PageSend> sends, std::string* why = nullptr);
    Queued queuePress();
    Queued queueRestart();
    Queued queueReset();

    // Page event streams, counted so that a run can wait for its first viewer.
    void viewerOpened();
    void viewerClosed();
    // True once a viewer is (or was) there, false when the time ran out or on close().
    bool waitForViewer(std::chrono::milliseconds timeout) const;

    // Wakes and releases every waiting reader for good (the server is stopping).
    void close();

private:
    Queued acting(unsigned& count);

    QueueLimits limits_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const LiveSnapshot> latest_;
    std::deque<PageSend> sends_;
    Waiting waiting_;
    std::uint64_t dropped_ = 0;
    PageRequests requests_;
    unsigned viewers_ = 0;
    bool everViewed_ = false;
    bool closed_ = false;
};

}  // namespace beamdraw::web
