// The image's two-way branches, found once from its code: every conditional jump (B<cond>,
// CBZ, CBNZ, and a jump an IT block makes conditional). Each has two directions, taken and
// fall-through, and which one ran shows in the block that follows: the CPU ends a block at
// every jump, so a block that ends behind a conditional jump was left by it.
//
// Conditions the compiler made into conditional instructions (IT blocks without a jump) do
// not branch and are not counted here; calls (BL, BLX) return behind themselves and are no
// two-way branch either, nor are table branches (TBB/TBH), which have many ways.
#pragma once

#include "emu/coverage/image_sources.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace beamdraw::coverage {

struct BranchPoint {
    std::uint32_t address = 0;      // the jump instruction
    std::uint32_t fallThrough = 0;  // the instruction behind it
    std::optional<std::uint32_t> target;  // where it jumps; none for an indirect jump (bxne lr)
};

class BranchPoints {
public:
    explicit BranchPoints(const std::vector<CodeRange>& code);

    const std::vector<BranchPoint>& points() const { return points_; }  // by address
    // The branch whose instruction ends exactly at `end`, as an index into points(); -1 if none.
    int endingAt(std::uint32_t end) const {
        const std::uint32_t index = (end - base_) / 2;
        return index < endingAt_.size() ? endingAt_[index] : -1;
    }

private:
    std::vector<BranchPoint> points_;
    std::uint32_t base_ = 0;
    std::vector<int> endingAt_;  // per halfword from base_
};

}  // namespace beamdraw::coverage
