#include "emu/coverage/edge_map.h"

#include "emu/machine/thumb_decoder.h"
#include "emu/memory/memory_map.h"

#include <algorithm>

namespace beamdraw::coverage {

EdgeMap::EdgeMap(std::span<std::uint8_t, kCells> map, std::span<const std::uint8_t> code, std::uint32_t base)
    : map_(map.data()), code_(code), base_(base), decoded_(code.size() / 2) {}

std::size_t EdgeMap::cell(std::uint32_t from, std::uint32_t to, std::uint32_t returnTo) {
    const std::uint32_t previous = from == 0 ? 0 : spread(from) >> 1;
    const std::uint32_t context = returnTo == 0 ? 0 : spread(returnTo);
    return (spread(to) ^ previous ^ context) & (kCells - 1);
}

void EdgeMap::restart() {
    previous_ = 0;
    depth_ = 0;
    context_ = 0;
    callReturnsTo_ = 0;
}

bool EdgeMap::decode(std::uint32_t address, std::uint32_t size) {
    Decoded& block = decoded_[(address - base_) / 2];
    const std::size_t offset = address - base_;
    const std::size_t end = std::min<std::size_t>(offset + size, code_.size());
    std::size_t last = offset;
    for (std::size_t at = offset; at + 1 < end;) {
        last = at;
        at += emu::thumbLength(static_cast<std::uint16_t>(code_[at] | code_[at + 1] << 8));
    }
    const auto halfword = [&](std::size_t at) {
        return at + 1 < code_.size() ? static_cast<std::uint16_t>(code_[at] | code_[at + 1] << 8) : std::uint16_t{0};
    };
    block.call = emu::decodeBranch(halfword(last), halfword(last + 2), base_ + static_cast<std::uint32_t>(last)).kind ==
                 emu::BranchInstruction::Kind::Call;
    block.size = static_cast<std::uint16_t>(size);
    return block.call;
}

inline void EdgeMap::enter(std::uint32_t address, std::uint32_t size, std::uint64_t times) {
    if (callReturnsTo_ != 0) {  // this block is the callee's first (or, for a host service, the return)
        if (depth_ < kDeepest) calls_[depth_++] = {callReturnsTo_, context_};
        context_ = spread(callReturnsTo_);
        callReturnsTo_ = 0;
    }
    if (depth_ > 0 && address == calls_[depth_ - 1].returnTo) context_ = calls_[--depth_].context;

    const std::uint32_t here = spread(address);
    std::uint8_t& counter = map_[(here ^ previous_ ^ context_) & (kCells - 1)];
    counter = times >= 255u - counter ? 255 : static_cast<std::uint8_t>(counter + times);
    if (tally_) {
        const std::size_t edge = (here ^ previous_) & (kCells - 1);
        if (!tally_->reached[edge]) {
            tally_->reached[edge] = true;
            ++tally_->edges;
        }
    }
    previous_ = here >> 1;
    if (endsInCall(address, size)) callReturnsTo_ = address + size;  // none without the code: nothing decoded
}

void EdgeMap::onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) { enter(address, size, times); }

void EdgeMap::onBlocks(std::span<const Block> blocks) {
    for (const Block& block : blocks) enter(block.address, block.size, 1);
}

std::vector<std::uint8_t> slotBytes(const emu::ElfImage& image) {
    const auto slot = emu::memory_map::kSlot;
    std::vector<std::uint8_t> bytes(slot.size, 0);
    for (const emu::Segment& segment : image.segments())
        for (std::size_t i = 0; i < segment.bytes.size(); ++i)
            if (slot.contains(std::uint64_t{segment.physicalAddress} + i))
                bytes[segment.physicalAddress + i - slot.base] = segment.bytes[i];
    return bytes;
}

}  // namespace beamdraw::coverage
