/*
 * Runs posted jobs on threads started once, fed in order from one queue under a mutex; shutdown
 * raises a flag, wakes the workers and joins them.
 */
#include "worker_pool.h"

namespace beamdraw::web {

WorkerPool::WorkerPool(std::size_t workers, std::size_t maxQueued) : maxQueued_(maxQueued) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        if (shuttingDown_ || jobs_.size() >= maxQueued_) return false;
        jobs_.push_back(std::move(job));
    }
    jobReady_.notify_one();
    return true;
}

void WorkerPool::shutdown() {
    {
        const std::lock_guard lock(mutex_);
        if (shuttingDown_ && threads_.empty()) return;
        shuttingDown_ = true;
    }
    jobReady_.notify_all();
    // Joined without the mutex, which the workers need to empty the queue. A job must not call
    // shutdown, as its thread would join itself.
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            jobReady_.wait(lock, [&] { return shuttingDown_ || !jobs_.empty(); });
            // Even while shutting down a queued job runs: it owns a connection to close.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so other workers can go on; an exception leaving the job would end the
        // process.
        job();
    }
}

}  // namespace beamdraw::web
