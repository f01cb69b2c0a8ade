// The arithmetic of ARM's instructions that the evaluator (thumb_evaluator.h), proving loops,
// and the block runner (block_runner.h), running blocks, both carry out: the shifts with their
// carry, additions with carry and overflow, and the modified immediate of 32-bit instructions;
// and the 32-bit branches' offsets, which the branch decoder (emu/machine/thumb_decoder.h)
// takes too.
#pragma once

#include <cstdint>

namespace beamdraw::emu::fast_forward {

struct Shifted {
    std::uint32_t v;
    bool carry;
};

inline std::uint32_t bits(std::uint32_t word, unsigned high, unsigned low) {
    return (word >> low) & ((high - low == 31) ? 0xFFFFFFFFu : ((1u << (high - low + 1)) - 1));
}

inline std::uint32_t signExtend(std::uint32_t value, unsigned width) {
    const std::uint32_t sign = 1u << (width - 1);
    return (value ^ sign) - sign;
}

inline std::uint32_t ror(std::uint32_t value, unsigned amount) {
    amount &= 31;
    return amount == 0 ? value : (value >> amount) | (value << (32 - amount));
}

// ARM's shifts with their carry out, for an amount already decoded (0 .. 255 for a register shift).
inline Shifted shift(std::uint32_t value, unsigned type, unsigned amount, bool carryIn) {
    if (amount == 0) return {value, carryIn};
    switch (type) {
    case 0:  // LSL
        if (amount < 32) return {value << amount, ((value >> (32 - amount)) & 1) != 0};
        return {0, amount == 32 && (value & 1)};
    case 1:  // LSR
        if (amount < 32) return {value >> amount, ((value >> (amount - 1)) & 1) != 0};
        return {0, amount == 32 && (value >> 31)};
    case 2:  // ASR
        if (amount < 32)
            return {static_cast<std::uint32_t>(static_cast<std::int32_t>(value) >> amount),
                    ((value >> (amount - 1)) & 1) != 0};
        return {(value >> 31) ? 0xFFFFFFFFu : 0u, (value >> 31) != 0};
    default: {  // ROR
        const std::uint32_t result = ror(value, amount);
        return {result, (result >> 31) != 0};
    }
    }
}

struct Sum {
    std::uint32_t v;
    bool carry, overflow;
};

inline Sum addWithCarry(std::uint32_t x, std::uint32_t y, bool carryIn) {
    const std::uint64_t unsignedSum = std::uint64_t{x} + y + (carryIn ? 1 : 0);
    const auto result = static_cast<std::uint32_t>(unsignedSum);
    const std::int64_t signedSum =
        std::int64_t{static_cast<std::int32_t>(x)} + static_cast<std::int32_t>(y) + (carryIn ? 1 : 0);
    return {result, unsignedSum > 0xFFFFFFFFull, signedSum != static_cast<std::int32_t>(result)};
}

// ThumbExpandImm_C: the modified immediate of a 32-bit data-processing instruction.
inline Shifted expandImmediate(std::uint32_t imm12, bool carryIn) {
    if (bits(imm12, 11, 10) == 0) {
        const std::uint32_t byte = imm12 & 0xFF;
        switch (bits(imm12, 9, 8)) {
        case 0: return {byte, carryIn};
        case 1: return {byte | byte << 16, carryIn};
        case 2: return {byte << 8 | byte << 24, carryIn};
        default: return {byte | byte << 8 | byte << 16 | byte << 24, carryIn};
        }
    }
    const std::uint32_t value = ror(0x80 | (imm12 & 0x7F), bits(imm12, 11, 7));
    return {value, (value >> 31) != 0};
}

// The targets of the 32-bit branches, as offsets from the instruction's address + 4:
// B<cond> (T3), and B (T4) and BL.
inline std::uint32_t conditionalBranchOffset(std::uint32_t hw1, std::uint32_t hw2) {
    const unsigned s = bits(hw1, 10, 10), j1 = bits(hw2, 13, 13), j2 = bits(hw2, 11, 11);
    return signExtend((s << 20) | (j2 << 19) | (j1 << 18) | (bits(hw1, 5, 0) << 12) | ((hw2 & 0x7FFu) << 1), 21);
}
inline std::uint32_t branchOffset(std::uint32_t hw1, std::uint32_t hw2) {
    const unsigned s = bits(hw1, 10, 10), j1 = bits(hw2, 13, 13), j2 = bits(hw2, 11, 11);
    const unsigned i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    return signExtend((s << 24) | (i1 << 23) | (i2 << 22) | (bits(hw1, 9, 0) << 12) | ((hw2 & 0x7FFu) << 1), 25);
}

struct Nzcv {
    bool n = false, z = false, c = false, v = false;
};

// The condition `cond` (0..14) on the flags.
inline bool conditionPasses(const Nzcv& s, unsigned cond) {
    bool result = false;
    switch (cond >> 1) {
    case 0: result = s.z; break;
    case 1: result = s.c; break;
    case 2: result = s.n; break;
    case 3: result = s.v; break;
    case 4: result = s.c && !s.z; break;
    case 5: result = s.n == s.v; break;
    case 6: result = !s.z && s.n == s.v; break;
    default: return true;
    }
    return (cond & 1) ? !result : result;
}

}  // namespace beamdraw::emu::fast_forward
