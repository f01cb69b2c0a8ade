// The one meeting point of the simulator thread and the web server's threads.
//
// The simulator publishes snapshots of the device between handler calls and collects what
// the page asked for (typed commands, button presses) at the same moment. Server threads
// read the newest snapshot and queue requests; they never touch the device itself. While
// the simulator thread is held (a debugger halted it, say) the page keeps the last
// snapshot and its requests wait in the queue.
#pragma once

#include "live_snapshot.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace beamdraw::web {

// What the page asked for since the simulator last looked.
struct PageRequests {
    std::vector<std::string> commands;  // each the bytes of one command, its NUL included
    unsigned presses = 0;
};

class LiveExchange {
public:
    static constexpr std::size_t kMaxWaitingCommands = 32;

    enum class Queued { Accepted, Full, RunOver };

    LiveExchange();

    // Simulator side. publish() numbers the snapshot and wakes every waiting reader.
    void publish(LiveSnapshot snapshot);
    PageRequests takeRequests();
    std::size_t commandsWaiting() const;

    // Server side.
    std::shared_ptr<const LiveSnapshot> latest() const;
    // The newest snapshot once it is newer than `seen`, or nullptr when none came in time
    // or close() was called.
    std::shared_ptr<const LiveSnapshot> waitNewer(std::uint64_t seen, std::chrono::milliseconds timeout) const;
    Queued queueCommand(std::string bytes);
    Queued queuePress();

    // Page event streams, counted so that a run can wait for its first viewer.
    void viewerOpened();
    void viewerClosed();
    // True once a viewer is (or was) there, false when the time ran out or on close().
    bool waitForViewer(std::chrono::milliseconds timeout) const;

    // Wakes and releases every waiting reader for good (the server is stopping).
    void close();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const LiveSnapshot> latest_;
    std::deque<std::string> commands_;
    unsigned presses_ = 0;
    unsigned viewers_ = 0;
    bool everViewed_ = false;
    bool closed_ = false;
};

}  // namespace beamdraw::web
