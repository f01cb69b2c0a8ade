/*
 * Walks each code range instruction by instruction, keeps the conditional jumps, and then indexes
 * them by the address behind each one. The ranges must come in ascending order, because the index
 * takes its bounds from the first and the last jump found.
 */
#include "emu/coverage/branch_points.h"

#include "emu/machine/thumb_decoder.h"

namespace beamdraw::coverage {
namespace {

std::uint16_t halfword(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return at + 1 < bytes.size() ? static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8) : 0;
}

}  // namespace

BranchPoints::BranchPoints(const std::vector<CodeRange>& code) {
    for (const CodeRange& range : code) {
        unsigned itLeft = 0;  // instructions the last IT still makes conditional
        for (std::size_t at = 0; at + 1 < range.bytes.size();) {
            const std::uint16_t first = halfword(range.bytes, at);
            const unsigned length = emu::thumbLength(first);
            const std::uint32_t address = range.begin + static_cast<std::uint32_t>(at);
            const bool underIt = itLeft > 0;
            // The count drops before the jump is judged and is set only after it, so an IT is not
            // one of the instructions it covers.
            if (itLeft > 0) --itLeft;
            const emu::BranchInstruction branch = emu::decodeBranch(first, halfword(range.bytes, at + 2), address);
            if (branch.kind == emu::BranchInstruction::Kind::Jump && (branch.conditional || underIt))
                points_.push_back({address, address + length, branch.target});
            if (const unsigned it = emu::itBlockLength(first)) itLeft = it;
            at += length;
        }
    }
    if (points_.empty()) return;
    base_ = points_.front().address;
    // Jumps of 2 bytes at 0x100 and 0x10A give base 0x100 and 0xC / 2 + 1 = 7 slots, of which 1
    // and 6 are filled.
    endingAt_.assign((points_.back().fallThrough - base_) / 2 + 1, -1);
    for (std::size_t i = 0; i < points_.size(); ++i)
        endingAt_[(points_[i].fallThrough - base_) / 2] = static_cast<int>(i);
}

}  // namespace beamdraw::coverage
