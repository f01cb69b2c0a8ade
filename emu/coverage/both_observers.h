// Two block observers of one machine (which takes one), told of each block in turn: a
// fuzzer's edge map and a run's line coverage at once.
#pragma once

#include "emu/hooks/block_observer.h"

namespace beamdraw::coverage {

class BothObservers : public emu::BlockObserver {
public:
    BothObservers(emu::BlockObserver& first, emu::BlockObserver& second) : first_(first), second_(second) {}
    void onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) override {
        first_.onBlock(address, size, times);
        second_.onBlock(address, size, times);
    }
    void onBlocks(std::span<const Block> blocks) override {
        first_.onBlocks(blocks);
        second_.onBlocks(blocks);
    }

private:
    emu::BlockObserver& first_;
    emu::BlockObserver& second_;
};

}  // namespace beamdraw::coverage
