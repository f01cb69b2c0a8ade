/*
 * Adds up how often code ran and which way its two-way branches went. A branch's direction shows
 * only in the block that follows it, so BlockRecorder keeps the pending branch from one onBlock()
 * to the next; blocks must therefore arrive in execution order, with restart() wherever the path
 * breaks.
 */
#include "emu/coverage/block_counts.h"

#include "emu/memory/memory_map.h"

#include <algorithm>

namespace beamdraw::coverage {

BlockCounts::BlockCounts(std::uint32_t base, std::uint32_t size, std::size_t branches)
    : base_(base), executed_(size / 2), directions_(branches) {}

bool BlockCounts::ranAnything() const {
    return std::any_of(executed_.begin(), executed_.end(), [](std::uint64_t n) { return n > 0; });
}

void BlockCounts::add(const BlockCounts& other) {
    for (std::size_t i = 0; i < executed_.size() && i < other.executed_.size(); ++i) executed_[i] += other.executed_[i];
    for (std::size_t i = 0; i < directions_.size() && i < other.directions_.size(); ++i) {
        directions_[i].taken += other.directions_[i].taken;
        directions_[i].fallThrough += other.directions_[i].fallThrough;
    }
}

void BlockCounts::clear() {
    std::fill(executed_.begin(), executed_.end(), 0);
    std::fill(directions_.begin(), directions_.end(), Directions{});
}

BlockRecorder::BlockRecorder(const BranchPoints& branches)
    : branches_(branches),
      counts_(emu::memory_map::kSlot.base, emu::memory_map::kSlot.size, branches.points().size()) {}

void BlockRecorder::onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) {
    if (pending_ >= 0) {
        const BranchPoint& branch = branches_.points()[static_cast<std::size_t>(pending_)];
        Directions& counted = counts_.directions()[static_cast<std::size_t>(pending_)];
        // A branch without a known target counts any address but the fall-through as taken; with a
        // known target, a block at neither address counts for neither direction.
        if (address == branch.fallThrough)
            counted.fallThrough += times;
        else if (!branch.target || address == *branch.target)
            counted.taken += times;
    }
    counts_.addRun(address, size, times);
    // Set last, since the code above still needs the previous block's branch; a negative value
    // means none is pending.
    pending_ = branches_.endingAt(address + size);
}

}  // namespace beamdraw::coverage
