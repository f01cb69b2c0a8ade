// A block of the image's Thumb code decoded once into operations the block runner carries out
// (block_runner.h): moves and arithmetic, loads and stores of one register, branches, calls
// and returns, and IT blocks (whose conditions each operation carries). Anything else is not
// decoded: a block that holds it runs on the CPU, as do writes to SP or PC other than
// branches, and reads of the PC but for literals and ADR.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace beamdraw::emu::fast_forward {

struct Operation {
    enum class Kind : std::uint8_t {
        Nop,         // NOP, and IT (its conditions are the operations')
        Alu,         // alu, rd (kDiscard: a comparison), rn (kNone: MOV, MVN), operand
        Movt,        // rd's top half = imm
        BitField,    // rd = rn's bits [shiftAmount, +width), signExtend: SBFX
        Extend,      // rd = rm extended from `size` bytes, signExtend: SXTB/SXTH
        Load,        // rt (rd) = [address], size bytes, signExtend
        Store,       // [address] = rd, size bytes
        Branch,      // to imm
        BranchIf,    // to imm if alu (a condition) passes
        CompareBranch,  // cbz (signExtend false) / cbnz (true) rn, to imm
        Call,        // bl: lr = (address + 4) | 1, to imm
        BranchExchange,  // bx rm
        // Several registers (`registers`, a bit each; the lowest at the lowest address) from or to
        // rn upwards (Offset, the base written back behind them unless in the list: PostWriteBack)
        // or downwards (PreWriteBack: STMDB, LDMDB), or two (rd, rm) at rn + imm; a PC loaded is a
        // branch, as bx is.
        LoadMultiple,
        StoreMultiple,
    };
    enum class Alu : std::uint8_t { And, Bic, Orr, Orn, Eor, Add, Adc, Sbc, Sub, Rsb, Mov, Mvn, Mul };
    enum class Operand : std::uint8_t {
        Immediate,        // imm; carry: carryOut (kKeepCarry: unchanged)
        Register,         // rm shifted by shiftType, shiftAmount
        RegisterShifted,  // rm shifted by shiftType, by rs's low byte
    };
    // How a load or store finds its address: base rn (kNone: imm is the address itself) plus an
    // offset (imm, or rm << shiftAmount), written back before or after the access, or not.
    enum class Index : std::uint8_t { Offset, PreWriteBack, PostWriteBack };
    static constexpr std::uint8_t kNone = 0xFF, kDiscard = 0xFF, kKeepCarry = 2, kAlways = 14;

    Kind kind = Kind::Nop;
    Alu alu = Alu::Mov;
    Operand operand = Operand::Immediate;
    Index index = Index::Offset;
    std::uint8_t rd = kDiscard, rn = kNone, rm = kNone, rs = kNone;
    std::uint8_t condition = kAlways;  // the IT block's condition for it, or a branch's
    std::uint8_t shiftType = 0, shiftAmount = 0, width = 0;
    std::uint8_t carryOut = kKeepCarry;
    std::uint8_t size = 4;
    bool setFlags = false, signExtend = false, registerOffset = false;
    std::uint32_t imm = 0;
    std::uint16_t registers = 0;  // LoadMultiple, StoreMultiple
    std::uint32_t address = 0;  // of the instruction
    std::uint8_t length = 2;
    // Set where its execution depends on an IT block's condition.
    bool conditional = false;
    // Which of the arithmetic's forms (alu, operand and setFlags together) carries it out.
    std::uint8_t aluForm = 0;
    static constexpr unsigned kAlus = 13, kOperands = 3;
    static constexpr unsigned aluFormOf(Alu alu, Operand operand, bool setFlags) {
        return (static_cast<unsigned>(alu) * kOperands + static_cast<unsigned>(operand)) * 2 + (setFlags ? 1 : 0);
    }

    // A load or store whose address comes from a register: it may be refused at run time.
    bool accessesThroughRegister() const {
        return ((kind == Kind::Load || kind == Kind::Store) && rn != kNone) || kind == Kind::LoadMultiple ||
               kind == Kind::StoreMultiple;
    }
    // It may end the block as a branch does.
    bool branches() const {
        return kind == Kind::Branch || kind == Kind::BranchIf || kind == Kind::CompareBranch || kind == Kind::Call ||
               kind == Kind::BranchExchange || (kind == Kind::LoadMultiple && (registers & 0x8000));
    }
};

// The instruction at `address` of `code` (which starts at `base`) in the IT block `it` stands
// in (ITSTATE; 0 outside one), or nullopt if it is not one the runner carries out. `it` moves
// on past it.
std::optional<Operation> decodeOperation(std::span<const std::uint8_t> code, std::uint32_t base,
                                         std::uint32_t address, std::uint8_t& it);

}  // namespace beamdraw::emu::fast_forward
