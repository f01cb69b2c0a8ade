// Just enough Thumb-2 decoding for the core: instruction lengths (to count the instructions
// of a block), which instructions load or store (to name the instruction behind a memory
// fault when the CPU reports only the block it happened in), and which write the PC and
// where to (to tell a conditional branch's direction from the block that runs next).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace beamdraw::emu {

// 2 or 4: a halfword whose top five bits are 11101, 11110 or 11111 begins a 32-bit instruction.
constexpr unsigned thumbLength(std::uint16_t firstHalfword) {
    const unsigned top5 = firstHalfword >> 11;
    return top5 == 0b11101 || top5 == 0b11110 || top5 == 0b11111 ? 4 : 2;
}

// Number of Thumb instructions in code (little-endian halfwords).
unsigned countThumbInstructions(std::span<const std::uint8_t> code);

struct MemoryOperation {
    enum class Kind { None, Load, Store } kind = Kind::None;
    unsigned size = 0;                // bytes of each access; 0 for several accesses (LDM, PUSH, LDRD, ...)
    bool literal = false;             // PC-relative load: its address is known from the code alone
    std::uint32_t literalAddress = 0;
};

// What the instruction at address (first and, for a 32-bit one, second halfword) does to memory.
MemoryOperation decodeMemoryOperation(std::uint16_t first, std::uint16_t second, std::uint32_t address);

// The instructions of a straight-line block that could have made the given data access:
// loads for a read, stores for a write, of the right size, excluding literal loads of other
// addresses.
std::vector<std::uint32_t> instructionsAccessing(std::span<const std::uint8_t> block, std::uint32_t blockAddress,
                                                 bool write, std::uint32_t address, unsigned size);

struct BranchInstruction {
    enum class Kind {
        None,   // the PC goes on to the next instruction
        Jump,   // B, CBZ/CBNZ, BX, POP/LDM/LDR into the PC, MOV/ADD to the PC
        Call,   // BL, BLX: returns behind itself
        Table,  // TBB/TBH: one of many targets
    } kind = Kind::None;
    // Its own condition: B<cond>, CBZ, CBNZ. An instruction an IT block makes conditional
    // says so only through the IT before it (itBlockLength).
    bool conditional = false;
    std::optional<std::uint32_t> target;  // where a direct jump or call goes
};

// How the instruction at address (first and, for a 32-bit one, second halfword) moves the PC.
BranchInstruction decodeBranch(std::uint16_t first, std::uint16_t second, std::uint32_t address);

// The number of instructions behind an IT instruction that it makes conditional (1..4); 0 for
// any other halfword, and for an IT whose condition is AL (its instructions always run).
unsigned itBlockLength(std::uint16_t halfword);

}  // namespace beamdraw::emu
