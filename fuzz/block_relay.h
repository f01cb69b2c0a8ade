// Block observers for a machine that runs one input after another from a snapshot: the
// machine keeps the observer it was built with for good, so it is given a relay that passes
// each block on to whichever observer the input at hand brought; and the blocks of the entry,
// which ran once before the snapshot was taken, are kept in a log and told again to every
// input's observer, so that it sees what it would see on a device started for it alone.
#pragma once

#include "emu/hooks/block_observer.h"

#include <cstdint>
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
        blocks_.push_back({address, size, times});
    }
    // Every block logged, in order, as it was reported.
    void tellTo(emu::BlockObserver& observer) const {
        for (const Block& block : blocks_) observer.onBlock(block.address, block.size, block.times);
    }
    std::size_t size() const { return blocks_.size(); }

private:
    struct Block {
        std::uint32_t address, size;
        std::uint64_t times;
    };
    std::vector<Block> blocks_;
};

}  // namespace beamdraw::fuzz
