// Counts the instructions the image executes, one translated block at a time.
//
// The CPU reports each block it enters with the block's size in bytes; the counter decodes
// how many Thumb instructions the block holds once per block and keeps the count in a table
// indexed by the block's address, so the hot path is one table look-up and an add.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace beamdraw::emu {

// Number of Thumb instructions in code: a halfword whose top five bits are 11101, 11110
// or 11111 begins a 32-bit instruction, any other halfword is a 16-bit one.
unsigned countThumbInstructions(std::span<const std::uint8_t> code);

class InstructionCounter {
public:
    // code: the bytes of the only region blocks are reported from, starting at base.
    InstructionCounter(std::span<const std::uint8_t> code, std::uint32_t base);

    void countBlock(std::uint32_t address, std::uint32_t size) { total_ += instructionsIn(address, size); }
    std::uint64_t total() const { return total_; }

private:
    struct CachedBlock {
        std::uint16_t size = 0;  // 0: not decoded yet
        std::uint16_t instructions = 0;
    };
    unsigned instructionsIn(std::uint32_t address, std::uint32_t size);

    std::span<const std::uint8_t> code_;
    std::uint32_t base_;
    std::vector<CachedBlock> cache_;  // one entry per halfword of code
    std::uint64_t total_ = 0;
};

}  // namespace beamdraw::emu
