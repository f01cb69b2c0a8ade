#include "emu/machine/thumb_decoder.h"

namespace beamdraw::emu {
namespace {

using Kind = MemoryOperation::Kind;

std::uint16_t halfword(std::span<const std::uint8_t> code, std::size_t at) {
    return at + 1 < code.size() ? static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8)) : 0;
}

constexpr Kind loadOrStore(bool load) { return load ? Kind::Load : Kind::Store; }

MemoryOperation decode16(std::uint16_t hw, std::uint32_t address) {
    const bool load = hw & (1u << 11);
    switch (hw >> 12) {
    case 0b0100:
        if ((hw >> 11) == 0b01001)  // LDR (literal)
            return {Kind::Load, 4, true, ((address + 4) & ~3u) + (hw & 0xFFu) * 4};
        return {};
    case 0b0101: {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
        static constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned op = (hw >> 9) & 7;
        return {loadOrStore(op >= 3), kSize[op]};
    }
    case 0b0110:  // STR/LDR (immediate)
    case 0b1001:  // STR/LDR (SP-relative)
        return {loadOrStore(load), 4};
    case 0b0111:
        return {loadOrStore(load), 1};
    case 0b1000:
        return {loadOrStore(load), 2};
    case 0b1011:
        if ((hw & 0xFE00) == 0xB400) return {Kind::Store, 0};  // PUSH
        if ((hw & 0xFE00) == 0xBC00) return {Kind::Load, 0};   // POP
        return {};
    case 0b1100:  // STM/LDM
        return {loadOrStore(load), 0};
    default:
        return {};
    }
}

MemoryOperation decode32(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t address) {
    const bool load = hw1 & (1u << 4);
    if ((hw1 & 0xFE00) == 0xE800)  // LDM/STM, LDRD/STRD, exclusives, table branches
        return {loadOrStore(load), 0};
    if ((hw1 & 0xFE00) != 0xF800) return {};  // not a single load or store
    const unsigned sizeField = (hw1 >> 5) & 3;
    if (sizeField == 3) return {};
    const unsigned size = 1u << sizeField;
    if (load && (hw1 & 0xF) == 0xF) {  // PC-relative: Align(PC, 4) +/- imm12
        const std::uint32_t base = (address + 4) & ~3u;
        const std::uint32_t offset = hw2 & 0xFFF;
        return {Kind::Load, size, true, (hw1 & (1u << 7)) ? base + offset : base - offset};
    }
    return {loadOrStore(load), size};
}

}  // namespace

unsigned countThumbInstructions(std::span<const std::uint8_t> code) {
    unsigned count = 0;
    for (std::size_t at = 0; at + 1 < code.size(); at += thumbLength(halfword(code, at))) ++count;
    return count;
}

MemoryOperation decodeMemoryOperation(std::uint16_t first, std::uint16_t second, std::uint32_t address) {
    return thumbLength(first) == 4 ? decode32(first, second, address) : decode16(first, address);
}

std::vector<std::uint32_t> instructionsAccessing(std::span<const std::uint8_t> block, std::uint32_t blockAddress,
                                                 bool write, std::uint32_t address, unsigned size) {
    std::vector<std::uint32_t> found;
    for (std::size_t at = 0; at + 1 < block.size();) {
        const std::uint16_t first = halfword(block, at);
        const std::uint32_t pc = blockAddress + static_cast<std::uint32_t>(at);
        const MemoryOperation op = decodeMemoryOperation(first, halfword(block, at + 2), pc);
        const bool kindMatches = op.kind == (write ? Kind::Store : Kind::Load);
        const bool sizeMatches = op.size == 0 || op.size == size;
        const bool addressMatches = !op.literal || op.literalAddress == address;
        if (kindMatches && sizeMatches && addressMatches) found.push_back(pc);
        at += thumbLength(first);
    }
    return found;
}

}  // namespace beamdraw::emu
