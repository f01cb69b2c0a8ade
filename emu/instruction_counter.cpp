/*
 * Counts the Thumb instructions in a block by walking its halfwords, and keeps the result by start
 * address, so a block entered again with the same size costs one table look-up.
 */
#include "emu/instruction_counter.h"

#include <algorithm>

namespace beamdraw::emu {

unsigned countThumbInstructions(std::span<const std::uint8_t> code) {
    unsigned count = 0;
    // A lone last byte is ignored. The bytes 00 F0 00 F8 count as one: 0xF0 >> 3 is 11110, so i
    // moves by 4.
    for (std::size_t i = 0; i + 1 < code.size();) {
        const unsigned top5 = code[i + 1] >> 3;  // little-endian: the halfword's high byte
        i += (top5 == 0b11101 || top5 == 0b11110 || top5 == 0b11111) ? 4 : 2;
        ++count;
    }
    return count;
}

InstructionCounter::InstructionCounter(std::span<const std::uint8_t> code, std::uint32_t base)
    : code_(code), base_(base), cache_(code.size() / 2) {}

unsigned InstructionCounter::instructionsIn(std::uint32_t address, std::uint32_t size) {
    const std::uint32_t index = (address - base_) / 2;
    if (index >= cache_.size()) return 0;  // not image code: the hook covers the slot only
    CachedBlock& cached = cache_[index];
    // One entry holds one size; another size from the same start replaces it.
    if (cached.size != size) {
        const std::size_t offset = address - base_;
        const std::size_t length = std::min<std::size_t>(size, code_.size() - offset);
        cached.instructions = static_cast<std::uint16_t>(countThumbInstructions(code_.subspan(offset, length)));
        cached.size = static_cast<std::uint16_t>(size);
    }
    return cached.instructions;
}

}  // namespace beamdraw::emu
