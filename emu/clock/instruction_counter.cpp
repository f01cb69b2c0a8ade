/*
 * Fills the block table behind the header's hot path: a block missing there is decoded once, and
 * later passes find it by address and size.
 */
#include "emu/clock/instruction_counter.h"

#include <algorithm>

namespace beamdraw::emu {

InstructionCounter::InstructionCounter(std::span<const std::uint8_t> code, std::uint32_t base)
    : code_(code),
      base_(base),
      cache_(code.size() / 2),
      table_(cache_.data()),
      entries_(static_cast<std::uint32_t>(cache_.size())) {}

unsigned InstructionCounter::decodeBlock(std::uint32_t address, std::uint32_t size) {
    // An address below base wraps to a huge index, so the one comparison below rejects both sides.
    const std::uint32_t index = (address - base_) / 2;
    if (index >= cache_.size()) return 0;  // not image code: the hook covers the slot only
    CachedBlock& cached = cache_[index];
    // A block entered at the same address with another size replaces the entry.
    if (cached.size != size) {
        const std::size_t offset = address - base_;
        const std::size_t length = std::min<std::size_t>(size, code_.size() - offset);
        cached.instructions = static_cast<std::uint16_t>(countThumbInstructions(code_.subspan(offset, length)));
        cached.size = static_cast<std::uint16_t>(size);
    }
    return cached.instructions;
}

}  // namespace beamdraw::emu
