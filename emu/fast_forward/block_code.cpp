/*
 * Turns one Thumb instruction into an Operation the block runner can carry out, or refuses it.
 * decodeOperation reads the first halfword, presets the address, length and IT condition, and
 * hands the Operation by reference to a Decoder. run16 or run32 then picks the encoding and fills
 * the fields through small helpers that also check the registers. A false from a helper refuses
 * the whole instruction, and the half-filled Operation is dropped. Callers decode in address order
 * with the same `it`, because each successful call leaves there the IT state the next instruction
 * needs.
 */
#include "emu/fast_forward/block_code.h"

#include "emu/fast_forward/thumb_arithmetic.h"
#include "emu/machine/thumb_decoder.h"

#include <bit>

namespace beamdraw::emu::fast_forward {
namespace {

using Op = Operation;
using Kind = Op::Kind;
using Alu = Op::Alu;
constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

// The PC reads as the instruction's address plus 4, and literals and ADR round that down to a
// word. At 0x1002 the base is 0x1006 & ~3 = 0x1004. Branch targets use address + 4 without the
// rounding.
std::uint32_t literalBase(std::uint32_t address) { return (address + 4) & ~3u; }

// Decodes one instruction; each form either fills `op` or refuses.
class Decoder {
public:
    // `op` must outlive the decoder and have its address set already, since literals, ADR and
    // branch targets are computed from op_.address while decoding.
    Decoder(Op& op, bool inIt, bool lastInIt) : op_(op), inIt_(inIt), lastInIt_(lastInIt) {}

    bool run16(std::uint16_t hw);
    bool run32(std::uint16_t hw1, std::uint16_t hw2);

private:
    // A register an operation reads: not the PC (whose value is the instruction's own).
    static bool readable(unsigned r) { return r != kPc; }
    // A register an operation writes: not SP or PC.
    static bool writable(unsigned r) { return r != kSp && r != kPc; }

    // Fills everything but the second operand, so each call is chained with immediate() or
    // shifted(). SP passes as rn but not as rd; the few forms that do move SP fill the fields by
    // hand instead of coming through here.
    bool alu(Alu alu, unsigned rd, unsigned rn, bool setFlags) {
        if (rd != Op::kDiscard && !writable(rd)) return false;
        if (rn != Op::kNone && !readable(rn)) return false;
        op_.kind = Kind::Alu;
        op_.alu = alu;
        op_.rd = static_cast<std::uint8_t>(rd);
        op_.rn = static_cast<std::uint8_t>(rn);
        op_.setFlags = setFlags;
        return true;
    }
    // carryOut is 0 or 1 where the immediate itself fixes the carry, and kKeepCarry where the flag
    // must stay as it was.
    bool immediate(std::uint32_t value, std::uint8_t carryOut = Op::kKeepCarry) {
        op_.operand = Op::Operand::Immediate;
        op_.imm = value;
        op_.carryOut = carryOut;
        return true;
    }
    // Types 0 to 3 are LSL, LSR, ASR and ROR. LSL by 0 is the plain register, and callers turn an
    // encoded LSR or ASR of 0 into 32 before they call.
    bool shifted(unsigned rm, unsigned type, unsigned amount) {
        if (!readable(rm)) return false;
        op_.operand = Op::Operand::Register;
        op_.rm = static_cast<std::uint8_t>(rm);
        op_.shiftType = static_cast<std::uint8_t>(type);
        op_.shiftAmount = static_cast<std::uint8_t>(amount);
        return true;
    }
    // Loads and stores: base rn plus an immediate (negative: below), or rm << shift.
    bool access(bool load, unsigned rt, unsigned rn, std::uint32_t offset, unsigned size, bool signExtend,
                Op::Index index = Op::Index::Offset) {
        // A load into SP or PC is refused, but SP may be stored; only a store of the PC is
        // refused.
        if (load ? !writable(rt) : rt == kPc) return false;
        if (!readable(rn)) return false;
        // Write-back would change SP here, which is left to the CPU, or would clash with rt when
        // both are one register. So `STR R0, [SP, #-4]!` is refused in this form, while the PUSH
        // encoding goes through multiple().
        if (index != Op::Index::Offset && (rn == kSp || rn == rt)) return false;
        op_.kind = load ? Kind::Load : Kind::Store;
        op_.rd = static_cast<std::uint8_t>(rt);
        op_.rn = static_cast<std::uint8_t>(rn);
        // Offsets below the base arrive as 0u - n and rely on 32-bit wrap-around: 4 below is
        // 0xFFFFFFFC, and adding it to the base subtracts 4.
        op_.imm = offset;
        op_.size = static_cast<std::uint8_t>(size);
        op_.signExtend = signExtend;
        op_.index = index;
        return true;
    }
    bool registerOffset(bool load, unsigned rt, unsigned rn, unsigned rm, unsigned shift, unsigned size,
                        bool signExtend) {
        // SP and PC are refused as index registers. access() runs first with offset 0 and sets the
        // common fields; the index register and its shift are added afterwards.
        if (!readable(rm) || rm == kSp) return false;
        if (!access(load, rt, rn, 0, size, signExtend)) return false;
        op_.registerOffset = true;
        op_.rm = static_cast<std::uint8_t>(rm);
        op_.shiftAmount = static_cast<std::uint8_t>(shift);
        return true;
    }
    // The address is final at decode time. rn = kNone marks that, which also keeps
    // accessesThroughRegister() false for literals.
    bool literal(unsigned rt, std::uint32_t address, unsigned size, bool signExtend) {
        if (!writable(rt)) return false;
        op_.kind = Kind::Load;
        op_.rd = static_cast<std::uint8_t>(rt);
        op_.rn = Op::kNone;
        op_.imm = address;
        op_.size = static_cast<std::uint8_t>(size);
        op_.signExtend = signExtend;
        return true;
    }
    bool branch(Kind kind, std::uint32_t target) {
        // Only unconditional ones end an IT block, and only as its last instruction.
        if (inIt_ && !(kind == Kind::Branch && lastInIt_)) return false;
        op_.kind = kind;
        op_.imm = target;
        return true;
    }
    // LDM/STM and their forms: the list, the base, upwards or down, written back or not.
    bool multiple(bool load, unsigned rn, std::uint32_t list, bool down, bool writeBack) {
        if (!readable(rn) || list == 0) return false;
        if (list & (1u << kSp)) return false;                       // SP in the list
        if (!load && (list & (1u << kPc))) return false;            // a store of the PC
        if (load && (list & (1u << kPc)) && (list & (1u << kLr))) return false;  // both LR and PC
        // LDMIA with its base in the list gets past this because its caller clears writeBack
        // first. STMIA with its base in the list is refused, even where the base is the lowest
        // register.
        if (writeBack && (list & (1u << rn))) return false;         // the base in the list, written back
        // Index has only three values, used here for upwards, upwards with write-back and
        // downwards with write-back. Downwards without write-back has no value of its own, so it
        // is refused.
        if (!writeBack && down) return false;
        if ((list & (1u << kPc)) && inIt_) return false;  // a branch inside an IT block
        op_.kind = load ? Kind::LoadMultiple : Kind::StoreMultiple;
        // SP is accepted as the base even with write-back, unlike in access() and pair(): PUSH and
        // POP depend on it.
        op_.rn = static_cast<std::uint8_t>(rn);
        op_.registers = static_cast<std::uint16_t>(list);
        op_.index = down ? Op::Index::PreWriteBack : (writeBack ? Op::Index::PostWriteBack : Op::Index::Offset);
        return true;
    }
    // LDRD/STRD: rt and rt2 at rn + offset (written back before or after, or not).
    bool pair(bool load, unsigned rt, unsigned rt2, unsigned rn, std::uint32_t offset, Op::Index index) {
        // Both registers must be writable even for a store, so a pair holding SP or PC is refused
        // either way. Loading one register twice has no defined result.
        if (!writable(rt) || !writable(rt2) || (load && rt == rt2)) return false;
        if (!readable(rn)) return false;
        if (index != Op::Index::Offset && (rn == kSp || rn == rt || rn == rt2)) return false;
        op_.kind = load ? Kind::LoadMultiple : Kind::StoreMultiple;
        op_.rd = static_cast<std::uint8_t>(rt);
        op_.rm = static_cast<std::uint8_t>(rt2);
        op_.rn = static_cast<std::uint8_t>(rn);
        op_.imm = offset;
        op_.index = index;
        // Zero tells a pair from a list. It is unambiguous because multiple() refuses an empty
        // list, and it keeps branches() false for a pair.
        op_.registers = 0;  // a pair: rd and rm
        return true;
    }

    // The operations 32-bit data processing shares (modified immediate, shifted register).
    bool dataProcessing(unsigned op, bool setFlags, unsigned rn, unsigned rd);

    Op& op_;
    bool inIt_, lastInIt_;
};

bool Decoder::run16(std::uint16_t hw) {
    // Most 16-bit arithmetic sets the flags only outside an IT block. Comparisons pass true
    // instead, and the high-register ADD and MOV pass false.
    const bool setFlags = !inIt_;
    const unsigned low = hw & 7, mid = (hw >> 3) & 7;
    switch (hw >> 11) {
    case 0b00000: case 0b00001: case 0b00010: {  // LSL, LSR, ASR (immediate); MOVS
        // The top five bits are the shift type itself. An amount of 0 means 32 for LSR and ASR,
        // but a plain MOVS for LSL: 0x0808 is LSRS R0, R1, #32.
        const unsigned type = hw >> 11, imm5 = bits(hw, 10, 6);
        return alu(Alu::Mov, low, Op::kNone, setFlags) && shifted(mid, type, type == 0 ? imm5 : (imm5 == 0 ? 32 : imm5));
    }
    case 0b00011: {  // ADD/SUB register or 3-bit immediate
        // The same three bits hold either a small value or a register number; bit 10 decides
        // which.
        const bool immediateForm = hw & (1u << 10), sub = hw & (1u << 9);
        const unsigned operand = bits(hw, 8, 6);
        if (!alu(sub ? Alu::Sub : Alu::Add, low, mid, setFlags)) return false;
        return immediateForm ? immediate(operand) : shifted(operand, 0, 0);
    }
    case 0b00100: return alu(Alu::Mov, bits(hw, 10, 8), Op::kNone, setFlags) && immediate(hw & 0xFFu);
    case 0b00101: return alu(Alu::Sub, Op::kDiscard, bits(hw, 10, 8), true) && immediate(hw & 0xFFu);  // CMP
    case 0b00110: case 0b00111: {  // ADDS/SUBS imm8
        const unsigned rdn = bits(hw, 10, 8);
        return alu((hw >> 11) == 0b00111 ? Alu::Sub : Alu::Add, rdn, rdn, setFlags) && immediate(hw & 0xFFu);
    }
    case 0b01000: {
        if ((hw & 0xFC00) == 0x4000) {  // data processing (register): rdn, rm
            const unsigned rdn = low, rm = mid;
            switch (bits(hw, 9, 6)) {
            case 0x0: return alu(Alu::And, rdn, rdn, setFlags) && shifted(rm, 0, 0);
            case 0x1: return alu(Alu::Eor, rdn, rdn, setFlags) && shifted(rm, 0, 0);
            case 0x2: case 0x3: case 0x4: case 0x7: {  // LSL, LSR, ASR, ROR by register
                // Indexed by the opcode: 2, 3, 4 and 7 give LSL, LSR, ASR and ROR. The other
                // entries are never read, as only those four cases get here.
                static constexpr unsigned kType[8] = {0, 0, 0, 1, 2, 0, 0, 3};
                // The value shifted is rdn and the amount comes from rm. shifted() marks the
                // operand as Register, so it must run before the line that changes it to
                // RegisterShifted.
                if (!alu(Alu::Mov, rdn, Op::kNone, setFlags) || !shifted(rdn, kType[bits(hw, 9, 6)], 0)) return false;
                op_.operand = Op::Operand::RegisterShifted;
                op_.rs = static_cast<std::uint8_t>(rm);
                return true;
            }
            case 0x5: return alu(Alu::Adc, rdn, rdn, setFlags) && shifted(rm, 0, 0);
            case 0x6: return alu(Alu::Sbc, rdn, rdn, setFlags) && shifted(rm, 0, 0);
            case 0x8: return alu(Alu::And, Op::kDiscard, rdn, true) && shifted(rm, 0, 0);  // TST
            // Negation is a reverse subtraction from zero: rdn = 0 - rm.
            case 0x9: return alu(Alu::Rsb, rdn, rm, setFlags) && immediate(0);             // NEG
            case 0xA: return alu(Alu::Sub, Op::kDiscard, rdn, true) && shifted(rm, 0, 0);  // CMP
            case 0xB: return alu(Alu::Add, Op::kDiscard, rdn, true) && shifted(rm, 0, 0);  // CMN
            case 0xC: return alu(Alu::Orr, rdn, rdn, setFlags) && shifted(rm, 0, 0);
            case 0xD: return alu(Alu::Mul, rdn, rm, setFlags) && shifted(rdn, 0, 0);
            case 0xE: return alu(Alu::Bic, rdn, rdn, setFlags) && shifted(rm, 0, 0);
            default: return alu(Alu::Mvn, rdn, Op::kNone, setFlags) && shifted(rm, 0, 0);
            }
        }
        // Special data processing and branch exchange: the high registers.
        const unsigned rdn = low | ((hw >> 4) & 8), rm = bits(hw, 6, 3);
        // Bit 7 is the top bit of rdn, moved down to bit 3. For 0x4685 (MOV SP, R0) the low bits
        // give 5 and bit 7 adds 8, so rdn is 13 and alu() refuses the write to SP.
        switch (bits(hw, 9, 8)) {
        case 0: return alu(Alu::Add, rdn, rdn, false) && shifted(rm, 0, 0);
        case 1: return alu(Alu::Sub, Op::kDiscard, rdn, true) && shifted(rm, 0, 0);  // CMP
        case 2: return alu(Alu::Mov, rdn, Op::kNone, false) && shifted(rm, 0, 0);
        default:
            // BX is refused anywhere in an IT block, even as its last instruction, where a plain B
            // would be accepted.
            if ((hw & 0x80) || !readable(rm) || (hw & 7) || inIt_) return false;  // blx; bx pc; SBZ bits
            op_.kind = Kind::BranchExchange;
            op_.rm = static_cast<std::uint8_t>(rm);
            return true;
        }
    }
    case 0b01001: return literal(bits(hw, 10, 8), literalBase(op_.address) + (hw & 0xFFu) * 4, 4, false);
    case 0b01010: case 0b01011: {  // load/store, register offset
        // Opcodes 0 to 7 are STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB and LDRSH. Hence loads start
        // at 3, and 3 and 7 extend the sign.
        static constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned opc = bits(hw, 11, 9);
        return registerOffset(opc >= 3, low, mid, bits(hw, 8, 6), 0, kSize[opc], opc == 3 || opc == 7);
    }
    case 0b01100: return access(false, low, mid, bits(hw, 10, 6) * 4, 4, false);  // STR imm5
    case 0b01101: return access(true, low, mid, bits(hw, 10, 6) * 4, 4, false);   // LDR imm5
    case 0b01110: return access(false, low, mid, bits(hw, 10, 6), 1, false);      // STRB imm5
    case 0b01111: return access(true, low, mid, bits(hw, 10, 6), 1, false);       // LDRB imm5
    case 0b10000: return access(false, low, mid, bits(hw, 10, 6) * 2, 2, false);  // STRH imm5
    case 0b10001: return access(true, low, mid, bits(hw, 10, 6) * 2, 2, false);   // LDRH imm5
    case 0b10010: return access(false, bits(hw, 10, 8), kSp, (hw & 0xFFu) * 4, 4, false);  // STR [SP, imm8]
    case 0b10011: return access(true, bits(hw, 10, 8), kSp, (hw & 0xFFu) * 4, 4, false);   // LDR [SP, imm8]
    case 0b10100:  // ADR
        return alu(Alu::Mov, bits(hw, 10, 8), Op::kNone, false) &&
               immediate(literalBase(op_.address) + (hw & 0xFFu) * 4);
    case 0b10101:  // ADD Rd, SP, imm8
        return alu(Alu::Add, bits(hw, 10, 8), kSp, false) && immediate((hw & 0xFFu) * 4);
    case 0b10110: case 0b10111: {  // miscellaneous
        if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
            // The offset is never negative: bit 9 becomes bit 6 and bits 7 to 3 become bits 5 to
            // 1, giving 0 to 126. For 0xB108 that is 2, so CBZ R0 goes to address + 6.
            if (!branch(Kind::CompareBranch, op_.address + 4 + ((((hw >> 9) & 1) << 6) | (bits(hw, 7, 3) << 1))))
                return false;
            op_.rn = static_cast<std::uint8_t>(low);
            op_.signExtend = (hw & (1u << 11)) != 0;
            return true;
        }
        if ((hw & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
            // Bit 0 of `kind` chooses byte over halfword, bit 1 unsigned over signed. Both
            // registers are three-bit fields, so neither can be SP or PC and no check is needed.
            const unsigned kind = bits(hw, 7, 6);
            op_.kind = Kind::Extend;
            op_.rd = static_cast<std::uint8_t>(low);
            op_.rm = static_cast<std::uint8_t>(mid);
            op_.size = (kind & 1) ? 1 : 2;
            op_.signExtend = kind < 2;
            return true;
        }
        if ((hw & 0xFF00) == 0xBF00) {
            // The operation stays the default Nop. decodeOperation loads the new IT state after
            // this returns; an IT inside an IT block is refused.
            if ((hw & 0xF) != 0) return !inIt_;  // IT: its conditions go with the instructions it covers
            return hw == 0xBF00;                 // NOP; the hints the machine steps over itself are not
        }
        if ((hw & 0xFF00) == 0xB000) {  // ADD SP, SP, imm7; SUB SP, SP, imm7
            // Filled by hand because alu() refuses SP as a destination. setFlags keeps its default
            // of false.
            op_.kind = Kind::Alu;
            op_.alu = (hw & 0x80) ? Alu::Sub : Alu::Add;
            op_.rd = op_.rn = kSp;
            return immediate((hw & 0x7Fu) * 4);
        }
        if ((hw & 0xFE00) == 0xB400)  // PUSH: STMDB SP!, list (+ LR)
            return multiple(false, kSp, (hw & 0xFFu) | ((hw & 0x100u) ? 1u << kLr : 0), true, true);
        // Bit 8 puts the PC in the list, which makes the load end the block as a branch. Inside an
        // IT block multiple() refuses that form.
        if ((hw & 0xFE00) == 0xBC00)  // POP: LDMIA SP!, list (+ PC)
            return multiple(true, kSp, (hw & 0xFFu) | ((hw & 0x100u) ? 1u << kPc : 0), false, true);
        return false;
    }
    case 0b11000:  // STMIA Rn!, list
        return multiple(false, bits(hw, 10, 8), hw & 0xFFu, false, true);
    case 0b11001: {  // LDMIA Rn!, list (no write-back when Rn is in the list)
        const unsigned rn = bits(hw, 10, 8);
        return multiple(true, rn, hw & 0xFFu, false, !(hw & (1u << rn)));
    }
    case 0b11010: case 0b11011: {  // B<cond>; UDF and SVC are not
        const unsigned cond = bits(hw, 11, 8);
        // The doubled 8-bit offset is a signed 9-bit number. For 0xD0FE it is 0x1FC, or -4, so the
        // target is address + 4 - 4: the branch goes to itself.
        if (cond >= 14 || !branch(Kind::BranchIf, op_.address + 4 + signExtend((hw & 0xFFu) << 1, 9))) return false;
        op_.condition = static_cast<std::uint8_t>(cond);
        return true;
    }
    case 0b11100: return branch(Kind::Branch, op_.address + 4 + signExtend((hw & 0x7FFu) << 1, 12));
    default: return false;
    }
}

// Sets the operation and its registers but not the second operand; the caller must add immediate()
// or shifted() after a true result.
bool Decoder::dataProcessing(unsigned op, bool setFlags, unsigned rn, unsigned rd) {
    // With the flags set, PC as destination means the result is thrown away (TST, TEQ, CMN, CMP).
    // Without them rd stays 15 and alu() refuses it. Operations that have no comparison form test
    // !compare.
    const bool compare = rd == kPc && setFlags;
    const unsigned d = compare ? Op::kDiscard : rd;
    // SP moved by an immediate or a register (ADD/SUB SP, SP, ...), without flags.
    if (rd == kSp && rn == kSp && !setFlags && (op == 0x8 || op == 0xD)) {
        op_.kind = Kind::Alu;
        op_.alu = op == 0x8 ? Alu::Add : Alu::Sub;
        op_.rd = op_.rn = kSp;
        return true;
    }
    // SP is an operand of additions, subtractions and comparisons only (else unpredictable).
    if (rn == kSp && op != 0x8 && op != 0xD) return false;
    switch (op) {
    case 0x0: return alu(Alu::And, d, rn, setFlags);  // AND, TST
    case 0x1: return !compare && alu(Alu::Bic, rd, rn, setFlags);
    // PC as the first operand means there is none: ORR becomes MOV and, in the next case, ORN
    // becomes MVN.
    case 0x2: return !compare && (rn == kPc ? alu(Alu::Mov, rd, Op::kNone, setFlags) : alu(Alu::Orr, rd, rn, setFlags));
    case 0x3: return !compare && (rn == kPc ? alu(Alu::Mvn, rd, Op::kNone, setFlags) : alu(Alu::Orn, rd, rn, setFlags));
    case 0x4: return alu(Alu::Eor, d, rn, setFlags);  // EOR, TEQ
    case 0x8: return alu(Alu::Add, d, rn, setFlags);  // ADD, CMN
    case 0xA: return !compare && alu(Alu::Adc, rd, rn, setFlags);
    case 0xB: return !compare && alu(Alu::Sbc, rd, rn, setFlags);
    case 0xD: return alu(Alu::Sub, d, rn, setFlags);  // SUB, CMP
    case 0xE: return !compare && alu(Alu::Rsb, rd, rn, setFlags);
    default: return false;
    }
}

bool Decoder::run32(std::uint16_t hw1, std::uint16_t hw2) {
    // The 32-bit data processing forms carry an explicit flag bit, so unlike in run16 the IT block
    // plays no part. In loads and stores the same bit means load.
    const bool setFlags = hw1 & (1u << 4);
    const unsigned rn = hw1 & 0xF, rd = bits(hw2, 11, 8);
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) {  // branches and miscellaneous control
        const unsigned op = bits(hw2, 14, 12);
        if ((op & 0b101) == 0b000) {  // B<cond> (T3)
            const unsigned cond = bits(hw1, 9, 6);
            if (cond >= 14 || !branch(Kind::BranchIf, op_.address + 4 + conditionalBranchOffset(hw1, hw2))) return false;
            op_.condition = static_cast<std::uint8_t>(cond);
            return true;
        }
        const std::uint32_t target = op_.address + 4 + branchOffset(hw1, hw2);
        if (op & 0b100) return (op & 1) && !inIt_ && branch(Kind::Call, target);  // BL; blx to ARM state is not
        return branch(Kind::Branch, target);                                      // B (T4)
    }
    if ((hw1 & 0xFA00) == 0xF000 && !(hw2 & 0x8000)) {  // data processing, modified immediate
        const std::uint32_t imm12 = (bits(hw1, 10, 10) << 11) | (bits(hw2, 14, 12) << 8) | (hw2 & 0xFF);
        const Shifted value = expandImmediate(imm12, false);
        // Only a rotated immediate defines the carry; the byte patterns with the top two bits
        // clear leave it alone. For imm12 = 0x4FF the value is 0xFF rotated right by 9,
        // 0x7F800000, and the carry is its top bit, 0.
        const bool rotated = bits(imm12, 11, 10) != 0;
        if (!dataProcessing(bits(hw1, 8, 5), setFlags, rn, rd)) return false;
        return immediate(value.v, rotated ? static_cast<std::uint8_t>(value.carry) : Op::kKeepCarry);
    }
    if ((hw1 & 0xFA00) == 0xF200 && !(hw2 & 0x8000)) {  // plain binary immediate
        const std::uint32_t imm12 = (bits(hw1, 10, 10) << 11) | (bits(hw2, 14, 12) << 8) | (hw2 & 0xFF);
        switch (bits(hw1, 8, 4)) {
        case 0b00000:  // ADDW, ADR
            if (rn == kPc) return alu(Alu::Mov, rd, Op::kNone, false) && immediate(literalBase(op_.address) + imm12);
            // ADDW on SP takes the path through dataProcessing() because alu() would refuse SP as
            // a destination. SUBW below does the same.
            if (rd == kSp && rn == kSp) return dataProcessing(0x8, false, kSp, kSp) && immediate(imm12);
            return alu(Alu::Add, rd, rn, false) && immediate(imm12);
        case 0b01010:  // SUBW, ADR
            if (rn == kPc) return alu(Alu::Mov, rd, Op::kNone, false) && immediate(literalBase(op_.address) - imm12);
            if (rd == kSp && rn == kSp) return dataProcessing(0xD, false, kSp, kSp) && immediate(imm12);
            return alu(Alu::Sub, rd, rn, false) && immediate(imm12);
        case 0b00100:  // MOVW
            // The rn field is no register here but the top four bits of the constant: 1 with imm12
            // = 0x234 makes 0x1234. MOVT builds its half the same way.
            return alu(Alu::Mov, rd, Op::kNone, false) && immediate((rn << 12) | imm12);
        case 0b01100:  // MOVT
            if (!writable(rd)) return false;
            op_.kind = Kind::Movt;
            op_.rd = static_cast<std::uint8_t>(rd);
            op_.imm = (rn << 12) | imm12;
            return true;
        case 0b10100: case 0b11100: {  // SBFX, UBFX
            const unsigned lsb = (bits(hw2, 14, 12) << 2) | bits(hw2, 7, 6), width = (hw2 & 0x1F) + 1;
            // The field must end within the register: lsb 28 with width 4 is accepted, with width
            // 5 refused.
            if (lsb + width > 32 || !writable(rd) || !readable(rn) || rn == kSp || (hw2 & (1u << 5)) || (hw1 & (1u << 10)))
                return false;
            op_.kind = Kind::BitField;
            op_.rd = static_cast<std::uint8_t>(rd);
            op_.rn = static_cast<std::uint8_t>(rn);
            op_.shiftAmount = static_cast<std::uint8_t>(lsb);
            op_.width = static_cast<std::uint8_t>(width);
            op_.signExtend = bits(hw1, 8, 4) == 0b10100;
            return true;
        }
        default: return false;
        }
    }
    if ((hw1 & 0xFE40) == 0xE800 && (bits(hw1, 8, 7) == 0b01 || bits(hw1, 8, 7) == 0b10)) {  // LDM/STM (IA, DB)
        const bool load = hw1 & (1u << 4), writeBack = hw1 & (1u << 5), down = bits(hw1, 8, 7) == 0b10;
        if ((hw2 & (1u << 13)) || std::popcount(hw2) < 2) return false;  // SP, or fewer than two: unpredictable
        return multiple(load, rn, hw2, down, writeBack);
    }
    // With bits 8 and 5 both clear this pattern belongs to other instructions, such as exclusive
    // accesses and table branches, so they fall through to the refusal at the end.
    if ((hw1 & 0xFE40) == 0xE840 && (bits(hw1, 8, 8) || bits(hw1, 5, 5))) {  // LDRD/STRD (immediate)
        const bool index = hw1 & (1u << 8), up = hw1 & (1u << 7), writeBack = hw1 & (1u << 5);
        const bool load = hw1 & (1u << 4);
        if (rn == kPc) return false;
        const std::uint32_t offset = up ? (hw2 & 0xFFu) * 4 : 0u - (hw2 & 0xFFu) * 4;
        const Op::Index mode = !writeBack ? Op::Index::Offset : (index ? Op::Index::PreWriteBack : Op::Index::PostWriteBack);
        if (!index && !writeBack) return false;
        return pair(load, bits(hw2, 15, 12), bits(hw2, 11, 8), rn, offset, mode);
    }
    if ((hw1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
        const unsigned type = bits(hw2, 5, 4), imm5 = (bits(hw2, 14, 12) << 2) | bits(hw2, 7, 6);
        // ROR by 0 encodes RRX, which rotates through the carry flag and has no shift type of its
        // own here.
        if ((hw2 & 0x8000) || (type == 3 && imm5 == 0)) return false;  // not this form; RRX
        if ((hw2 & 0xF) == kSp) return false;                          // SP shifted: unpredictable
        const unsigned amount = (type == 1 || type == 2) && imm5 == 0 ? 32 : imm5;
        return dataProcessing(bits(hw1, 8, 5), setFlags, rn, rd) && shifted(hw2 & 0xF, type, amount);
    }
    if ((hw1 & 0xFE00) == 0xF800) {  // loads and stores of one register
        const bool load = hw1 & (1u << 4);
        const unsigned size = 1u << bits(hw1, 6, 5);
        const bool signExtended = hw1 & (1u << 8);
        const unsigned rt = bits(hw2, 15, 12);
        // Refuses a size field of 3, sign extension on a store or a full word, and loads into the
        // PC, whose encodings include the preload hints.
        if (size == 8 || (signExtended && (!load || size == 4)) || (load && rt == kPc)) return false;
        if (!load && size < 4 && rt == kSp) return false;  // STRB, STRH of SP: unpredictable
        if (rn == kPc) {  // literal, with the U bit
            if (!load) return false;
            const std::uint32_t offset = hw2 & 0xFFF;
            return literal(rt, (hw1 & (1u << 7)) ? literalBase(op_.address) + offset : literalBase(op_.address) - offset,
                           size, signExtended);
        }
        // From here the order of tests matters: bit 7 of hw1 selects an unsigned 12-bit offset and
        // leaves no room for mode bits, so hw2 can be read as a register or 8-bit form only once
        // it is known to be clear.
        if (hw1 & (1u << 7)) return access(load, rt, rn, hw2 & 0xFFF, size, signExtended);  // imm12
        // Bits 11 to 6 of hw2 clear means a register offset, with a left shift of 0 to 3.
        if ((hw2 & 0x0FC0) == 0) return registerOffset(load, rt, rn, hw2 & 0xF, bits(hw2, 5, 4), size, signExtended);
        if (!(hw2 & 0x0800)) return false;
        const bool index = hw2 & (1u << 10), up = hw2 & (1u << 9), writeBack = hw2 & (1u << 8);
        const std::uint32_t imm = hw2 & 0xFF;
        if (!writeBack) {  // only [rn, #-imm8] is left (LDRT and the like are not)
            if (!index || up) return false;
            return access(load, rt, rn, 0u - imm, size, signExtended);
        }
        return access(load, rt, rn, up ? imm : 0u - imm, size, signExtended,
                      index ? Op::Index::PreWriteBack : Op::Index::PostWriteBack);
    }
    return false;
}

}  // namespace

// `it` changes only when an operation is returned. On a refusal it still describes the instruction
// at `address`.
std::optional<Operation> decodeOperation(std::span<const std::uint8_t> code, std::uint32_t base,
                                         std::uint32_t address, std::uint8_t& it) {
    auto halfword = [&](std::uint32_t at) -> std::optional<std::uint16_t> {
        // The comparison with base comes first because the unsigned difference below it would wrap
        // round to a huge offset.
        if (at < base || at - base + 2 > code.size()) return std::nullopt;
        return static_cast<std::uint16_t>(code[at - base] | code[at - base + 1] << 8);
    };
    const auto first = halfword(address);
    if (!first) return std::nullopt;
    Operation op;
    op.address = address;
    op.length = static_cast<std::uint8_t>(thumbLength(*first));
    // The low four bits of the state end in a marker bit. 1000 means no further instruction
    // follows in the block, and the marker keeps the state nonzero even for condition EQ, which is
    // 0.
    const bool inIt = it != 0, lastInIt = inIt && (it & 0xF) == 0x8;
    if (inIt) op.condition = static_cast<std::uint8_t>(it >> 4);
    Decoder decoder(op, inIt, lastInIt);
    bool known = false;
    if (op.length == 4) {
        const auto second = halfword(address + 2);
        // A 32-bit instruction cut off by the end of the code is refused.
        known = second && decoder.run32(*first, *second);
    } else {
        known = decoder.run16(*first);
    }
    if (!known) return std::nullopt;
    // A conditional branch keeps its own condition in the same field, so it is left out here. An
    // IT condition of kAlways counts as unconditional too.
    op.conditional = op.condition != Operation::kAlways && op.kind != Kind::BranchIf;
    // Must wait until decoding is done, as the operand kind may be replaced on the way. Add with
    // an immediate and flags gives (5 * 3 + 0) * 2 + 1 = 31.
    if (op.kind == Kind::Alu) op.aluForm = static_cast<std::uint8_t>(Operation::aluFormOf(op.alu, op.operand, op.setFlags));
    // The IT block moves on (an IT instruction has just begun one).
    const bool isIt = !inIt && (*first & 0xFF00) == 0xBF00 && (*first & 0xF);
    // Shifting the low five bits brings in the next condition's last bit. ITE EQ (0xBF0C) starts
    // with 0x0C, condition 0 (EQ); the next state is 0x18, condition 1 (NE) and the last one;
    // after that the state is 0.
    if (isIt)
        it = static_cast<std::uint8_t>(*first & 0xFF);
    else if (inIt)
        it = (it & 7) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
    return op;
}

}  // namespace beamdraw::emu::fast_forward
