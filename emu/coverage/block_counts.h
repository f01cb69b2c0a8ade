// What of the image ran, as coverage needs it: how often each halfword of the slot was
// executed, and how often each two-way branch went either way.
//
// A BlockRecorder is the machine's block observer: it adds each block that runs (`times`
// passes of it: a fast-forwarded loop reports its blocks once with the number of passes)
// and, when the block before ended in a two-way branch, the direction this block shows.
// It keeps its counts to itself, so machines on several threads never share one; whoever
// collects them adds them up afterwards (BlockCounts::add).
#pragma once

#include "emu/coverage/branch_points.h"
#include "emu/hooks/block_observer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace beamdraw::coverage {

struct Directions {
    std::uint64_t taken = 0;
    std::uint64_t fallThrough = 0;
};

class BlockCounts {
public:
    // Counts for the code in [base, base + size), branches as `branches` lists them.
    BlockCounts(std::uint32_t base, std::uint32_t size, std::size_t branches);

    void addRun(std::uint32_t address, std::uint32_t size, std::uint64_t times) {
        const std::uint32_t first = (address - base_) / 2;
        const std::uint32_t last = std::min<std::uint64_t>((std::uint64_t{address} + size - base_) / 2, executed_.size());
        for (std::uint32_t i = first; i < last; ++i) executed_[i] += times;
    }
    // Times the instruction at address ran (0 outside the counted code).
    std::uint64_t executed(std::uint32_t address) const {
        const std::uint32_t index = (address - base_) / 2;
        return index < executed_.size() ? executed_[index] : 0;
    }
    std::vector<Directions>& directions() { return directions_; }
    const std::vector<Directions>& directions() const { return directions_; }

    bool ranAnything() const;
    // Adds another's counts (of the same code and branches).
    void add(const BlockCounts& other);
    void clear();

private:
    std::uint32_t base_;
    std::vector<std::uint64_t> executed_;  // per halfword
    std::vector<Directions> directions_;   // per BranchPoints::points()
};

class BlockRecorder : public emu::BlockObserver {
public:
    // branches: not owned, outlives the recorder.
    explicit BlockRecorder(const BranchPoints& branches);

    void onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) override;
    // The next block starts a new path (a fresh machine, a restored snapshot): it shows no
    // direction of the branch the last block ended in.
    void restart() { pending_ = -1; }
    const BlockCounts& counts() const { return counts_; }

protected:
    BlockCounts& counts() { return counts_; }

private:
    const BranchPoints& branches_;
    BlockCounts counts_;
    int pending_ = -1;  // the branch the last block ended in
};

}  // namespace beamdraw::coverage
