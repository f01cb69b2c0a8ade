// The server's workers: a fixed number of threads, and a short queue of accepted
// connections in front of them. When the queue is full the accepting thread waits, so
// further connections stay in the kernel's backlog instead of taking memory or threads
// here; every connection is bounded in time by the server's read and write timeouts.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace beamdraw::web {

class BoundedTaskQueue : public httplib::TaskQueue {
public:
    BoundedTaskQueue(std::size_t workers, std::size_t maxQueued);
    ~BoundedTaskQueue() override;

    void enqueue(std::function<void()> job) override;
    void shutdown() override;

private:
    void work();

    std::size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable jobReady_, roomFree_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool shuttingDown_ = false;
};

}  // namespace beamdraw::web
