/*
 * Counts edges between blocks in the caller's map of 8-bit cells. Both observer calls feed
 * Walk::enter, which for each block first settles the calling context, then hashes block,
 * predecessor and context into a cell, and last checks whether the block ends in a call, which
 * decides the next block's context. The walk's place carries over between calls, so blocks must be
 * told in the order they ran.
 */
#include "emu/coverage/edge_map.h"

#include "emu/machine/thumb_decoder.h"
#include "emu/memory/memory_map.h"

#include <algorithm>

namespace beamdraw::coverage {

EdgeMap::EdgeMap(std::span<std::uint8_t, kCells> map, std::span<const std::uint8_t> code, std::uint32_t base)
    : walk_{.map = map.data(), .place = {}, .code = code, .base = base, .decoded = std::vector<Walk::Decoded>(code.size() / 2)} {}

// Repeats the hash of Walk::enter; the two must change together, or a cell looked up here is no
// longer the one counted.
std::size_t EdgeMap::cell(std::uint32_t from, std::uint32_t to, std::uint32_t returnTo) {
    const std::uint32_t previous = from == 0 ? 0 : spread(from) >> 1;
    const std::uint32_t context = returnTo == 0 ? 0 : spread(returnTo);
    return (spread(to) ^ previous ^ context) & (kCells - 1);
}

void EdgeMap::onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) {
    const Block block{address, size};
    walk_.enter<false>({&block, 1}, times);
}

void EdgeMap::onBlocks(std::span<const Block> blocks) { walk_.enter<true>(blocks, 1); }

// Steps through the block from its start, since Thumb instructions take 2 or 4 bytes and the last
// one cannot be found from the end.
bool EdgeMap::Walk::decode(std::uint32_t address, std::uint32_t size) {
    Decoded& block = decoded[(address - base) / 2];
    const std::size_t offset = address - base;
    const std::size_t end = std::min<std::size_t>(offset + size, code.size());
    std::size_t last = offset;
    for (std::size_t at = offset; at + 1 < end;) {
        last = at;
        at += emu::thumbLength(static_cast<std::uint16_t>(code[at] | code[at + 1] << 8));
    }
    const auto halfword = [&](std::size_t at) {
        return at + 1 < code.size() ? static_cast<std::uint16_t>(code[at] | code[at + 1] << 8) : std::uint16_t{0};
    };
    block.call = emu::decodeBranch(halfword(last), halfword(last + 2), base + static_cast<std::uint32_t>(last)).kind ==
                 emu::BranchInstruction::Kind::Call;
    block.size = static_cast<std::uint16_t>(size);
    return block.call;
}

template <bool kOnce>
void EdgeMap::Walk::enter(std::span<const Block> blocks, std::uint64_t times) {
    Place at = place;
    std::uint8_t* const cells = map;
    EdgeTally* const reached = tally;
    Frame* const frames = calls.data();
    const Decoded* const known = decoded.data();
    const std::size_t halfwords = decoded.size();
    const std::uint32_t from = base;
    for (const Block& block : blocks) {
        // After a call returning to 0x108, a next block at 0x108 pushes a frame here and pops it
        // just below, which leaves the context unchanged. With 32 calls kept, a deeper one changes
        // the context without a frame.
        if (at.callReturnsTo != 0) {  // this block is the callee's first (or, for a host service, the return)
            if (at.depth < kDeepest) {
                frames[at.depth++] = {at.callReturnsTo, at.context};
                at.returnsTo = at.callReturnsTo;
            }
            at.context = spread(at.callReturnsTo);
            at.callReturnsTo = 0;
        }
        if (block.address == at.returnsTo && at.depth > 0) {  // (a block told at kNoReturn is no return)
            at.context = frames[--at.depth].context;
            at.returnsTo = at.depth > 0 ? frames[at.depth - 1].returnTo : kNoReturn;
        }

        const std::uint32_t here = spread(block.address);
        std::uint8_t& counter = cells[(here ^ at.previous ^ at.context) & (kCells - 1)];
        // Both forms stop at 255: from 250, times 5 gives 255 and times 4 gives 254. Testing
        // before adding keeps a huge times from overflowing.
        if constexpr (kOnce)
            counter = static_cast<std::uint8_t>(counter + (counter != 255));
        else
            counter = times >= 255u - counter ? 255 : static_cast<std::uint8_t>(counter + times);
        if (reached) reached->reach((here ^ at.previous) & (EdgeTally::kCells - 1));
        at.previous = here >> 1;
        // The block's last instruction, decoded once (none without the code: nothing decoded).
        const std::uint32_t index = (block.address - from) / 2;
        // A size other than the kept one, 0 at first, means decoding anew. An address below the
        // base wraps to a huge index and is skipped.
        if (index < halfwords && (known[index].size == block.size ? known[index].call : decode(block.address, block.size)))
            at.callReturnsTo = block.address + block.size;
    }
    place = at;
}

std::vector<std::uint8_t> slotBytes(const emu::ElfImage& image) {
    const auto slot = emu::memory_map::kSlot;
    std::vector<std::uint8_t> bytes(slot.size, 0);
    // The 64-bit sum keeps an address near the top from wrapping into the slot. Bytes outside the
    // slot are dropped, and where segments overlap the later one wins.
    for (const emu::Segment& segment : image.segments())
        for (std::size_t i = 0; i < segment.bytes.size(); ++i)
            if (slot.contains(std::uint64_t{segment.physicalAddress} + i))
                bytes[segment.physicalAddress + i - slot.base] = segment.bytes[i];
    return bytes;
}

}  // namespace beamdraw::coverage
