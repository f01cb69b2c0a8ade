// Counts the instructions the image executes, one translated block at a time.
//
// The CPU reports each block it enters with the block's size in bytes; the counter decodes
// how many Thumb instructions the block holds once per block and keeps the count in a table
// indexed by the block's address, so the hot path is one table look-up and an add.
#pragma once

#include "emu/machine/thumb_decoder.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace beamdraw::emu {

class InstructionCounter {
public:
    // code: the bytes of the only region blocks are reported from, starting at base.
    InstructionCounter(std::span<const std::uint8_t> code, std::uint32_t base);

    void countBlock(std::uint32_t address, std::uint32_t size) {
        if (!countKnownBlock(address, size)) total_ += decodeBlock(address, size);
    }
    // Counts a block decoded before (the hot path: a look-up and an add); false, counting
    // nothing, for one countBlock() has to decode first. Inlined into the block hook even
    // where the sanitizers' checks make the compiler think it too big for that.
    [[gnu::always_inline]] bool countKnownBlock(std::uint32_t address, std::uint32_t size) {
        const std::uint32_t index = (address - base_) / 2;
        if (index >= entries_ || table_[index].size != size) return false;
        total_ += table_[index].instructions;
        return true;
    }
    // The block the CPU last reported at `address`: its size in bytes (0: none decoded there)
    // and its instructions.
    struct KnownBlock {
        std::uint32_t size = 0;
        unsigned instructions = 0;
    };
    KnownBlock knownBlock(std::uint32_t address) const {
        const std::uint32_t index = (address - base_) / 2;
        if (index >= entries_ || (address & 1)) return {};
        return {table_[index].size, table_[index].instructions};
    }
    std::uint64_t total() const { return total_; }
    // Instructions accounted without the CPU running them (a fast-forwarded loop).
    void add(std::uint64_t instructions) { total_ += instructions; }
    // A machine's snapshot sets the count back (what it learnt of the blocks stays).
    void restoreTotal(std::uint64_t total) { total_ = total; }
    // The code was rewritten: its blocks are decoded anew.
    void forgetBlocks() { std::fill(cache_.begin(), cache_.end(), CachedBlock{}); }

private:
    struct CachedBlock {
        std::uint16_t size = 0;  // 0: not decoded yet
        std::uint16_t instructions = 0;
    };
    unsigned decodeBlock(std::uint32_t address, std::uint32_t size);

    std::span<const std::uint8_t> code_;
    std::uint32_t base_;
    std::vector<CachedBlock> cache_;  // one entry per halfword of code
    const CachedBlock* table_;        // its entries, for the hot path
    std::uint32_t entries_;
    std::uint64_t total_ = 0;
};

}  // namespace beamdraw::emu
