#include "emu/machine/thumb_decoder.h"

#include "emu/fast_forward/thumb_arithmetic.h"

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

namespace {

using BranchKind = BranchInstruction::Kind;
using fast_forward::branchOffset;
using fast_forward::conditionalBranchOffset;
using fast_forward::signExtend;

BranchInstruction decodeBranch16(std::uint16_t hw, std::uint32_t address) {
    const std::uint32_t pc = address + 4;
    if ((hw & 0xF000) == 0xD000) {  // B<cond> (T1); cond 1110 is UDF, 1111 SVC
        if ((hw & 0x0E00) == 0x0E00) return {};
        return {BranchKind::Jump, true, pc + signExtend((hw & 0xFFu) << 1, 9)};
    }
    if ((hw & 0xF800) == 0xE000) return {BranchKind::Jump, false, pc + signExtend((hw & 0x7FFu) << 1, 12)};  // B (T2)
    if ((hw & 0xF500) == 0xB100)  // CBZ/CBNZ: forward only, i:imm5:'0'
        return {BranchKind::Jump, true, pc + ((((hw >> 9) & 1u) << 6) | (((hw >> 3) & 0x1Fu) << 1))};
    if ((hw & 0xFF00) == 0x4700) return {(hw & 0x80) ? BranchKind::Call : BranchKind::Jump, false, {}};  // BX/BLX Rm
    if ((hw & 0xFF00) == 0xBD00) return {BranchKind::Jump, false, {}};  // POP {..., pc}
    // MOV/ADD (register, high registers) with the PC as destination (D:Rdn = 15).
    if (((hw & 0xFF00) == 0x4600 || (hw & 0xFF00) == 0x4400) && (hw & 0x87) == 0x87) return {BranchKind::Jump, false, {}};
    return {};
}

BranchInstruction decodeBranch32(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t address) {
    const std::uint32_t pc = address + 4;
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) == 0x8000) {  // branches and miscellaneous control
        if ((hw2 & 0x5000) == 0x0000) {  // B<cond> (T3), unless cond is 111x (MSR, MRS, hints, ...)
            if ((hw1 & 0x0380) == 0x0380) return {};
            return {BranchKind::Jump, true, pc + conditionalBranchOffset(hw1, hw2)};
        }
        if ((hw2 & 0x5000) == 0x1000) return {BranchKind::Jump, false, pc + branchOffset(hw1, hw2)};  // B (T4)
        if ((hw2 & 0x5000) == 0x5000) return {BranchKind::Call, false, pc + branchOffset(hw1, hw2)};  // BL
        return {};
    }
    if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) return {BranchKind::Table, false, {}};  // TBB/TBH
    // LDM (IA, POP.W) and LDMDB with the PC in the list.
    if (((hw1 & 0xFFD0) == 0xE890 || (hw1 & 0xFFD0) == 0xE910) && (hw2 & 0x8000)) return {BranchKind::Jump, false, {}};
    // LDR into the PC: immediate (T3, T4, register) and literal.
    const bool ldrWord = (hw1 & 0xFFF0) == 0xF8D0 || (hw1 & 0xFFF0) == 0xF850 || (hw1 & 0xFF7F) == 0xF85F;
    if (ldrWord && (hw2 >> 12) == 0xF) return {BranchKind::Jump, false, {}};
    return {};
}

}  // namespace

BranchInstruction decodeBranch(std::uint16_t first, std::uint16_t second, std::uint32_t address) {
    return thumbLength(first) == 4 ? decodeBranch32(first, second, address) : decodeBranch16(first, address);
}

unsigned itBlockLength(std::uint16_t hw) {
    const unsigned mask = hw & 0xFu;
    if ((hw & 0xFF00) != 0xBF00 || mask == 0) return 0;  // not an IT (a hint)
    if (((hw >> 4) & 0xFu) == 0xE) return 0;               // AL
    // The mask's lowest set bit ends it: xxx1 four instructions, xx10 three, x100 two, 1000 one.
    unsigned length = 4;
    for (unsigned bit = 1; !(mask & bit); bit <<= 1) --length;
    return length;
}

}  // namespace beamdraw::emu
