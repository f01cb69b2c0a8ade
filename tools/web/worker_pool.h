// The server's workers: a fixed number of threads and a short queue in front of them.
// Posting never waits: when every worker is busy and the queue is full the caller learns so
// and answers "busy" itself, so a burst of requests takes neither threads nor memory here.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace beamdraw::web {

class WorkerPool {
public:
    WorkerPool(std::size_t workers, std::size_t maxQueued);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the queue is full (or the pool shut down): the job is not taken.
    bool post(std::function<void()> job);
    // Runs what is queued, then joins the workers.
    void shutdown();

private:
    void work();

    std::size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable jobReady_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool shuttingDown_ = false;
};

}  // namespace beamdraw::web
