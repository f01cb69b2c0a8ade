// Sees the blocks of the image the CPU runs, in the order it runs them: what coverage
// (lines and branch directions for people, edges for a fuzzer) is made of.
#pragma once

#include <cstdint>

namespace beamdraw::emu {

class BlockObserver {
public:
    virtual ~BlockObserver() = default;
    // The CPU entered the block of the image at `address`, `size` bytes long. `times` is 1
    // for a block that ran; more when the machine accounts several runs of a block at once
    // without running them (a fast-forwarded loop reports each of its blocks once, with the
    // number of passes it accounted).
    virtual void onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) = 0;
};

}  // namespace beamdraw::emu
