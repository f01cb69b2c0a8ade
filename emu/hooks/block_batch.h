// The blocks the CPU entered since the machine last told its block observer: the block hook
// notes each in a fixed buffer, and the observer is told of them together
// (BlockObserver::onBlocks), in a loop of its own instead of a call chain per block.
#pragma once

#include "emu/hooks/block_observer.h"

#include <array>
#include <cstddef>
#include <span>

namespace beamdraw::emu {

class BlockBatch {
public:
    static constexpr std::size_t kCapacity = 512;

    // Notes a block; true when the buffer is full and must be told now (inlined into the
    // block hook, as countKnownBlock is).
    [[gnu::always_inline]] bool add(std::uint32_t address, std::uint32_t size) {
        blocks_[count_++] = {address, size};
        return count_ == kCapacity;
    }
    bool empty() const { return count_ == 0; }
    // The next add() fills the buffer.
    bool nextFills() const { return count_ + 1 == kCapacity; }
    // The block noted last is taken back (not told yet).
    void dropLast() {
        if (count_ > 0) --count_;
    }
    std::span<const BlockObserver::Block> blocks() const { return {blocks_.data(), count_}; }
    void clear() { count_ = 0; }

private:
    std::array<BlockObserver::Block, kCapacity> blocks_;
    std::size_t count_ = 0;
};

}  // namespace beamdraw::emu
