/*
 * Passes snapshots from a running simulator to its viewers, and their requests and queued sends
 * back to it. One mutex guards all the shared state, and one condition variable wakes both those
 * waiting for a newer snapshot and those waiting for a first viewer. Sends are taken in the order
 * they were queued, and running totals of what waits are kept beside them to enforce the limits.
 * Once a snapshot says the run has ended, new requests and sends are refused.
 */
#include "live_exchange.h"

#include "common/duration.h"

#include <utility>

namespace beamdraw::web {

LiveExchange::LiveExchange(QueueLimits limits) : limits_(limits), latest_(std::make_shared<const LiveSnapshot>()) {}

void LiveExchange::publish(LiveSnapshot snapshot) {
    // Not yet const, because the fields below are filled in under the lock. After it becomes
    // latest_ it is reachable only as const, so readers can use it without the lock.
    auto shared = std::make_shared<LiveSnapshot>(std::move(snapshot));
    {
        const std::lock_guard lock(mutex_);
        // A run that is over takes nothing more: what still waits will never be sent.
        if (shared->phase == RunPhase::Ended && !sends_.empty()) {
            // Counted before the queue is cleared, so the snapshot going out now already reports
            // these sends as dropped.
            dropped_ += sends_.size();
            sends_.clear();
            waiting_ = {};
        }
        // Numbered under the lock, whatever the caller had set, so that each snapshot is exactly
        // one above the last and waitNewer can compare numbers.
        shared->sequence = latest_->sequence + 1;
        shared->commandsWaiting = waiting_.items;
        shared->droppedSends = dropped_;
        latest_ = std::move(shared);
    }
    changed_.notify_all();
}

PageRequests LiveExchange::takeRequests() {
    const std::lock_guard lock(mutex_);
    // Taking and clearing are one step, so a request is handed over once and one arriving later
    // waits for the next call.
    return std::exchange(requests_, PageRequests{});
}

std::optional<PageSend> LiveExchange::takeSend() {
    const std::lock_guard lock(mutex_);
    if (sends_.empty()) return std::nullopt;
    PageSend send = std::move(sends_.front());
    sends_.pop_front();
    // The three totals must always match the contents of sends_, so each change to the queue
    // changes them under the same lock.
    --waiting_.items;
    waiting_.bytes -= send.bytes.size();
    waiting_.linePicoseconds -= send.linePicoseconds;
    return send;
}

Waiting LiveExchange::waiting() const {
    const std::lock_guard lock(mutex_);
    return waiting_;
}

std::shared_ptr<const LiveSnapshot> LiveExchange::latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
}

std::shared_ptr<const LiveSnapshot> LiveExchange::waitNewer(std::uint64_t seen,
                                                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // A caller that fell several snapshots behind gets only the latest. After a timeout or a close
    // it gets null.
    const bool fresh = changed_.wait_for(lock, timeout, [&] { return closed_ || latest_->sequence > seen; });
    if (!fresh || closed_) return nullptr;
    return latest_;
}

LiveExchange::Queued LiveExchange::queue(std::vector<PageSend> sends, std::string* why) {
    Waiting more;
    for (const PageSend& send : sends) {
        ++more.items;
        more.bytes += send.bytes.size();
        more.linePicoseconds += send.linePicoseconds;
    }
    const std::lock_guard lock(mutex_);
    // The phase is checked under the lock publish uses, so nothing can slip into the queue after
    // the end of the run has emptied it.
    if (latest_->phase == RunPhase::Ended) return Queued::RunOver;
    const auto refuse = [&](std::string text) {
        if (why) *why = std::move(text);
        return Queued::Full;
    };
    // Reaching a limit exactly is allowed: with a limit of 10 and 7 waiting, 3 more fit and 4 are
    // refused. All three checks come before anything is moved, so a batch enters whole or not at
    // all.
    if (waiting_.items + more.items > limits_.maxItems)
        return refuse("at most " + std::to_string(limits_.maxItems) + " commands may wait to be sent");
    if (waiting_.bytes + more.bytes > limits_.maxBytes)
        return refuse("at most " + std::to_string(limits_.maxBytes / 1024) + " KiB of commands may wait to be sent");
    if (waiting_.linePicoseconds + more.linePicoseconds > limits_.maxLinePicoseconds)
        return refuse("what waits would take more than " + formatDuration(limits_.maxLinePicoseconds) +
                      " on the line");
    for (PageSend& send : sends) sends_.push_back(std::move(send));
    waiting_.items += more.items;
    waiting_.bytes += more.bytes;
    waiting_.linePicoseconds += more.linePicoseconds;
    return Queued::Accepted;
}

LiveExchange::Queued LiveExchange::acting(unsigned& count) {
    const std::lock_guard lock(mutex_);
    if (latest_->phase == RunPhase::Ended) return Queued::RunOver;
    // One of a kind is enough: more that come before the simulator looks change nothing.
    count = 1;
    return Queued::Accepted;
}

LiveExchange::Queued LiveExchange::queuePress() { return acting(requests_.presses); }
LiveExchange::Queued LiveExchange::queueRestart() { return acting(requests_.restarts); }
LiveExchange::Queued LiveExchange::queueReset() { return acting(requests_.resets); }

void LiveExchange::viewerOpened() {
    {
        const std::lock_guard lock(mutex_);
        ++viewers_;
        everViewed_ = true;
    }
    changed_.notify_all();
}

// Nobody is woken, since no wait depends on the number of viewers.
void LiveExchange::viewerClosed() {
    const std::lock_guard lock(mutex_);
    if (viewers_ > 0) --viewers_;
}

bool LiveExchange::waitForViewer(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Tests everViewed_, not viewers_, so a viewer that came and left before this call still
    // counts.
    changed_.wait_for(lock, timeout, [&] { return closed_ || everViewed_; });
    return everViewed_ && !closed_;
}

void LiveExchange::close() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock, so a waiter that has just tested its condition cannot miss the
        // wake-up that follows.
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace beamdraw::web
