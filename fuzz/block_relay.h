// Block observers for a machine that runs one input after another from a snapshot: the
// machine keeps the observer it was built with for good, so it is given a relay that passes
// each block on to whichever observer the input at hand brought; and the blocks of the entry,
// which ran once before the snapshot was taken, are kept in a log and told again to every
// input's observer, so that it sees what it would see on a device started for it alone.
#pragma once

#include "emu/hooks/block_observer.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace beamdraw::fuzz {

class BlockRelay final : public emu::BlockObserver {
public:
    // Null: the blocks go nowhere.
    void passTo(emu::BlockObserver* observer) { observer_ = observer; }
    void onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) override {
        if (observer_) observer_->onBlock(address, size, times);
    }
    void onBlocks(std::span<const Block> blocks) override {
        if (observer_) observer_->onBlocks(blocks);
    }

private:
    emu::BlockObserver* observer_ = nullptr;
};

class BlockLog final : public emu::BlockObserver {
public:
    void onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) override {
        if (times == 1) {
            blocks_.push_back({address, size});
            return;
        }
        runs_.push_back({blocks_.size(), address, size, times});
    }
    void onBlocks(std::span<const Block> blocks) override { blocks_.insert(blocks_.end(), blocks.begin(), blocks.end()); }
    // Every block logged, in order, as it was reported: the blocks that ran once each in
    // batches, as the machine tells them (it is told once for every input).
    void tellTo(emu::BlockObserver& observer) const {
        std::size_t told = 0;
        for (const Repeated& run : runs_) {
            if (run.before > told) observer.onBlocks(std::span(blocks_).subspan(told, run.before - told));
            told = run.before;
            observer.onBlock(run.address, run.size, run.times);
        }
        if (blocks_.size() > told) observer.onBlocks(std::span(blocks_).subspan(told));
    }
    std::size_t size() const { return blocks_.size() + runs_.size(); }

private:
    // A block reported with more runs than one, after the first `before` blocks of blocks_.
    struct Repeated {
        std::size_t before;
        std::uint32_t address, size;
        std::uint64_t times;
    };
    std::vector<Block> blocks_;  // the blocks that ran once each
    std::vector<Repeated> runs_;
};

}  // namespace beamdraw::fuzz
