/*
 * Runs jobs on a fixed set of threads, first in, first out. One mutex guards the queue and the
 * shutdown flag; enqueue waits on roomFree_ and work on jobReady_, each waking the other side.
 */
#include "bounded_task_queue.h"

namespace beamdraw::web {

BoundedTaskQueue::BoundedTaskQueue(std::size_t workers, std::size_t maxQueued) : maxQueued_(maxQueued) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

BoundedTaskQueue::~BoundedTaskQueue() { shutdown(); }

void BoundedTaskQueue::enqueue(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    roomFree_.wait(lock, [&] { return shuttingDown_ || jobs_.size() < maxQueued_; });
    // Even while shutting down the job runs: it is what closes the connection's socket.
    jobs_.push_back(std::move(job));
    jobReady_.notify_one();
}

// Returns once the queued jobs have run and the threads are joined, so a job must not call it: its
// thread would join itself. A later call, such as the destructor's, finds no threads and returns.
void BoundedTaskQueue::shutdown() {
    {
        const std::lock_guard lock(mutex_);
        if (shuttingDown_ && threads_.empty()) return;
        shuttingDown_ = true;
    }
    jobReady_.notify_all();
    roomFree_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void BoundedTaskQueue::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            jobReady_.wait(lock, [&] { return shuttingDown_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // shutting down, nothing left
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        roomFree_.notify_one();
        job();
    }
}

}  // namespace beamdraw::web
