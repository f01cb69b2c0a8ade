#include "live_exchange.h"

namespace beamdraw::web {

LiveExchange::LiveExchange() : latest_(std::make_shared<const LiveSnapshot>()) {}

void LiveExchange::publish(LiveSnapshot snapshot) {
    auto shared = std::make_shared<LiveSnapshot>(std::move(snapshot));
    {
        const std::lock_guard lock(mutex_);
        shared->sequence = latest_->sequence + 1;
        shared->commandsWaiting = commands_.size();
        latest_ = std::move(shared);
        // A run that is over takes nothing more: what still waits will never be sent.
        if (latest_->phase == RunPhase::Ended) commands_.clear();
    }
    changed_.notify_all();
}

PageRequests LiveExchange::takeRequests() {
    const std::lock_guard lock(mutex_);
    PageRequests requests;
    requests.commands.assign(std::make_move_iterator(commands_.begin()), std::make_move_iterator(commands_.end()));
    commands_.clear();
    requests.presses = presses_;
    presses_ = 0;
    return requests;
}

std::size_t LiveExchange::commandsWaiting() const {
    const std::lock_guard lock(mutex_);
    return commands_.size();
}

std::shared_ptr<const LiveSnapshot> LiveExchange::latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
}

std::shared_ptr<const LiveSnapshot> LiveExchange::waitNewer(std::uint64_t seen,
                                                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    const bool fresh = changed_.wait_for(lock, timeout, [&] { return closed_ || latest_->sequence > seen; });
    if (!fresh || closed_) return nullptr;
    return latest_;
}

LiveExchange::Queued LiveExchange::queueCommand(std::string bytes) {
    const std::lock_guard lock(mutex_);
    if (latest_->phase == RunPhase::Ended) return Queued::RunOver;
    if (commands_.size() >= kMaxWaitingCommands) return Queued::Full;
    commands_.push_back(std::move(bytes));
    return Queued::Accepted;
}

LiveExchange::Queued LiveExchange::queuePress() {
    const std::lock_guard lock(mutex_);
    if (latest_->phase == RunPhase::Ended) return Queued::RunOver;
    // One press ends the run; more that come before it is seen change nothing.
    presses_ = 1;
    return Queued::Accepted;
}

void LiveExchange::viewerOpened() {
    {
        const std::lock_guard lock(mutex_);
        ++viewers_;
        everViewed_ = true;
    }
    changed_.notify_all();
}

void LiveExchange::viewerClosed() {
    const std::lock_guard lock(mutex_);
    if (viewers_ > 0) --viewers_;
}

bool LiveExchange::waitForViewer(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || everViewed_; });
    return everViewed_ && !closed_;
}

void LiveExchange::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace beamdraw::web
