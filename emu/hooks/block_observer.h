// Sees the blocks of the image the CPU runs, in the order it runs them: what coverage
// (lines and branch directions for people, edges for a fuzzer) is made of.
#pragma once

#include <cstdint>
#include <span>

namespace beamdraw::emu {

class BlockObserver {
public:
    struct Block {
        std::uint32_t address, size;
    };

    virtual ~BlockObserver() = default;
    // The CPU entered the block of the image at `address`, `size` bytes long. `times` is 1
    // for a block that ran; more when the machine accounts several runs of a block at once
    // without running them (a fast-forwarded loop reports each of its blocks once, with the
    // number of passes it accounted).
    virtual void onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) = 0;
    // Blocks that ran once each, in the order they ran. The machine tells the blocks that
    // ran this way, some at a time (before anything it tells otherwise, and always before a
    // run returns), so that the block hook of the CPU only notes them.
    virtual void onBlocks(std::span<const Block> blocks) {
        for (const Block& block : blocks) onBlock(block.address, block.size, 1);
    }
};

}  // namespace beamdraw::emu
