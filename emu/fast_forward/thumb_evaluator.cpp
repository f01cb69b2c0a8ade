/*
 * Evaluates one Thumb instruction at a time on an EvalState, carrying with the registers and flags
 * the set of starting registers and flags they were computed from. ThumbEvaluator::step fetches
 * the instruction, moves the PC past it, tests the IT condition and hands it to an Execution,
 * whose run16 and run32 decode it and finish in shared helpers for arithmetic, logic flags, loads
 * and branches. Those helpers change the state and fill in the Step that the caller reads. A
 * refusal rolls nothing back, so the state is usable only while step.refused is null.
 */
#include "emu/fast_forward/thumb_evaluator.h"

#include "emu/fast_forward/thumb_arithmetic.h"

#include "emu/machine/thumb_decoder.h"

namespace beamdraw::emu::fast_forward {
namespace {

constexpr unsigned kPc = 15, kLr = 14, kSp = 13;
constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
// The flags' source bits sit above the sixteen register bits, so one Sources word can mix both;
// together these four make up kFromFlags.
constexpr Sources kNFrom = Sources{1} << 16, kZFrom = Sources{1} << 17, kCFrom = Sources{1} << 18,
                  kVFrom = Sources{1} << 19;

// A value with the starting registers and flags it depends on. Combining two values ORs their
// sets, and an empty set marks a value built from constants and loaded data alone.
struct Value {
    std::uint32_t v = 0;
    Sources from = 0;
};

// Executes one instruction; a refusal leaves the state as it may be, the caller drops it.
class Execution {
public:
    Execution(EvalState& state, const LoadPort& load, Step& step) : s_(state), load_(load), step_(step) {}

    // Both expect s_.r[15] to be past the instruction already and take the instruction's own
    // address from step_.pc.
    void run16(std::uint16_t hw);
    void run32(std::uint16_t hw1, std::uint16_t hw2);
    // step advances ITSTATE after the instruction has run, so the last instruction of a block
    // still counts as inside it.
    bool inItBlock() const { return s_.it != 0; }
    // Keeps the first reason given. It does not stop execution by itself, so callers return
    // straight after it, and flags set before the refusal stay changed.
    void refuse(const char* why) {
        if (!step_.refused) step_.refused = why;
    }

private:
    // The PC reads as the instruction's address + 4 whatever its length: at 0x1000 it gives
    // 0x1004. It comes from step_.pc because s_.r[15] has already moved on, and it has no sources
    // because the address is a known constant.
    Value reg(unsigned r) const {
        if (r == kPc) return {step_.pc + 4, 0};
        return {s_.r[r], s_.from[r]};
    }
    // Register results go through here, which is how an ADD or MOV with the PC or SP as
    // destination gets refused. step_.wrote is set only once the write has happened.
    void write(unsigned r, Value value) {
        if (r == kPc) return refuse("a write to the PC other than a branch");
        if (r == kSp) return refuse("a write to the stack pointer");
        s_.r[r] = value.v;
        s_.from[r] = value.from;
        step_.wrote = static_cast<int>(r);
    }
    void setNZ(Value result) {
        s_.n = (result.v >> 31) != 0;
        s_.z = result.v == 0;
        s_.nFrom = s_.zFrom = result.from;
        s_.nAt = s_.zAt = step_.pc;
    }
    // The carry has sources of its own because it can come from the shifter or be left from an
    // earlier instruction while N and Z follow the result.
    void setC(bool carry, Sources from) {
        s_.c = carry;
        s_.cFrom = from;
        s_.cAt = step_.pc;
    }
    void setV(bool overflow, Sources from) {
        s_.v = overflow;
        s_.vFrom = from;
        s_.vAt = step_.pc;
    }
    // s_.arithmetic keeps the last addition or subtraction even after a logic instruction has
    // replaced s_.origin with Other.
    void noteOrigin(FlagOrigin::Kind kind, Value a, Value b, int aRegister) {
        s_.origin = {kind, a.v, b.v, a.from, b.from, aRegister, step_.pc};
        if (kind == FlagOrigin::Kind::Add || kind == FlagOrigin::Kind::Subtract) s_.arithmetic = s_.origin;
    }

    // The arithmetic of ADD/ADC/SUB/SBC/RSB/CMP/CMN: d = x + y + carry, flags if asked.
    Value arithmetic(Value x, Value y, bool carryIn, Sources carryFrom, bool setFlags, FlagOrigin::Kind kind,
                     Value a, Value b, int aRegister) {
        // x and y are what the adder takes in; a and b are the operands to report as compared.
        // They differ for a subtraction, where y is the complement of b.
        const Sum sum = addWithCarry(x.v, y.v, carryIn);
        const Value result{sum.v, x.from | y.from | carryFrom};
        if (setFlags) {
            setNZ(result);
            setC(sum.carry, result.from);
            setV(sum.overflow, result.from);
            // With a carry that has sources mixed in, the flags are no longer those of a plain a +
            // b or a - b, so the origin becomes Other.
            noteOrigin(carryFrom == 0 ? kind : FlagOrigin::Kind::Other, a, b, aRegister);
        }
        return result;
    }
    Value add(Value x, Value y, bool setFlags, int xRegister) {
        return arithmetic(x, y, false, 0, setFlags, FlagOrigin::Kind::Add, x, y, xRegister);
    }
    // a - b is computed as a + ~b + 1, so the carry means "no borrow": 5 - 3 gives 0x100000002,
    // result 2 with carry set, while 3 - 5 gives 0xFFFFFFFE with carry clear.
    Value subtract(Value x, Value y, bool setFlags, int xRegister) {
        return arithmetic(x, {~y.v, y.from}, true, 0, setFlags, FlagOrigin::Kind::Subtract, x, y, xRegister);
    }
    // V and its sources stay as they were. A caller whose operation does not touch the carry
    // passes in the current carry and its sources, which keeps both values.
    void logicFlags(Value result, bool carry, Sources carryFrom, bool setFlags) {
        if (!setFlags) return;
        setNZ(result);
        setC(carry, carryFrom);
        noteOrigin(FlagOrigin::Kind::Other, result, {}, -1);
    }

    // The operations the 32-bit data-processing forms share (modified immediate, shifted register).
    void dataProcessing(unsigned op, bool setFlags, unsigned rn, unsigned rd, Value operand, bool carry,
                        Sources carryFrom);
    // Replaces the fall-through address that step stored before execution; without this call the
    // evaluation goes on with the next instruction.
    void branchTo(std::uint32_t target) { s_.r[kPc] = target; }
    void conditionalBranch(unsigned cond, std::uint32_t target);
    void doLoad(Value base, std::uint32_t offset, unsigned size, bool signExtended, unsigned rt);

    EvalState& s_;
    const LoadPort& load_;
    Step& step_;
};

// The decision is recorded whether or not the branch is taken, so the caller can see which sources
// it hung on. When not taken, the PC keeps its fall-through address.
void Execution::conditionalBranch(unsigned cond, std::uint32_t target) {
    if (inItBlock()) return refuse("a conditional branch inside an IT block");
    step_.decision = step_.branchDecision = true;
    step_.condition = cond;
    step_.decisionFrom = conditionSources(s_, cond);
    step_.decisionOrigin = s_.origin;
    step_.taken = conditionPasses(s_, cond);
    if (step_.taken) branchTo(target);
}

// The offset is added modulo 2^32, so callers pass a negative offset as 0u - offset. Refusing the
// PC and SP first means the port is not asked for a load that could not be written.
void Execution::doLoad(Value base, std::uint32_t offset, unsigned size, bool signExtended, unsigned rt) {
    if (rt == kPc || rt == kSp) return refuse("a load into the PC or the stack pointer");
    const Load load{base.v + offset, size, base.from};
    // Recorded before the port answers, so a refused load still shows its address, its size and
    // the sources of the address.
    step_.load = load;
    const auto value = load_.load(load);
    if (!value) return refuse("a load from memory that may change or has effects");
    // Size 4 is handled apart because shifting a 32-bit 1 by 32 is undefined. For a signed byte
    // 0x80, the mask keeps 0x80 and signExtend turns it into 0xFFFFFF80.
    std::uint32_t v = *value & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
    if (signExtended) v = signExtend(v, 8 * size);
    // The loaded value gets no sources even when its address has some; those are kept in
    // step_.load->addressFrom, and a caller that relies on the value must look there too.
    write(rt, {v, 0});
}

void Execution::dataProcessing(unsigned op, bool setFlags, unsigned rn, unsigned rd, Value operand, bool carry,
                               Sources carryFrom) {
    const Value n = reg(rn);
    // With the S bit set, the PC as destination encodes a comparison: the flags change and the
    // result is dropped. Without the S bit, write refuses such a destination.
    const bool discard = rd == kPc && setFlags;  // TST, TEQ, CMN, CMP
    auto result = [&](Value value) {
        if (!discard) write(rd, value);
    };
    switch (op) {
    case 0x0: {  // AND, TST
        const Value r{n.v & operand.v, n.from | operand.from};
        logicFlags(r, carry, carryFrom, setFlags);
        return result(r);
    }
    case 0x1: {  // BIC
        const Value r{n.v & ~operand.v, n.from | operand.from};
        logicFlags(r, carry, carryFrom, setFlags);
        return result(r);
    }
    case 0x2: {  // ORR, MOV
        // Register number 15 in the rn field means "no first operand" here, which turns ORR into
        // MOV and, in the next case, ORN into MVN. The PC's value must not be mixed in.
        const Value r = rn == kPc ? operand : Value{n.v | operand.v, n.from | operand.from};
        logicFlags(r, carry, carryFrom, setFlags);
        return result(r);
    }
    case 0x3: {  // ORN, MVN
        const Value r = rn == kPc ? Value{~operand.v, operand.from} : Value{n.v | ~operand.v, n.from | operand.from};
        logicFlags(r, carry, carryFrom, setFlags);
        return result(r);
    }
    case 0x4: {  // EOR, TEQ
        const Value r{n.v ^ operand.v, n.from | operand.from};
        logicFlags(r, carry, carryFrom, setFlags);
        return result(r);
    }
    case 0x8: return result(add(n, operand, setFlags, static_cast<int>(rn)));  // ADD, CMN
    case 0xA:                                                                 // ADC
        return result(arithmetic(n, operand, s_.c, s_.cFrom, setFlags, FlagOrigin::Kind::Other, n, operand, -1));
    // Computes a - b - 1 + carry: 5 - 3 with the carry clear is 5 + 0xFFFFFFFC, result 1. The old
    // carry's sources join those of the result.
    case 0xB:  // SBC
        return result(arithmetic(n, {~operand.v, operand.from}, s_.c, s_.cFrom, setFlags, FlagOrigin::Kind::Other, n,
                                 operand, -1));
    case 0xD: return result(subtract(n, operand, setFlags, static_cast<int>(rn)));  // SUB, CMP
    // The reverse subtraction, operand - n: n is the one complemented, and the reported operands
    // are swapped to match.
    case 0xE:                                                                      // RSB
        return result(arithmetic({~n.v, n.from}, operand, true, 0, setFlags, FlagOrigin::Kind::Other, operand, n, -1));
    default: return refuse("a 32-bit data-processing instruction the evaluator does not know");
    }
}

void Execution::run16(std::uint16_t hw) {
    // In these encodings the IT block decides whether flags are set: the same ADD or shift sets
    // them outside a block and leaves them alone inside. Comparisons and TST pass true instead and
    // set them in both places.
    const bool setFlags = !inItBlock();
    const unsigned rd = hw & 7, rn = (hw >> 3) & 7;
    switch (hw >> 11) {
    case 0b00000: case 0b00001: case 0b00010: {  // LSL, LSR, ASR (immediate); MOVS
        const unsigned type = hw >> 11, imm5 = bits(hw, 10, 6);
        // An encoded amount of 0 means 32 for LSR and ASR but no shift for LSL, which is then a
        // plain MOVS. LSR by 32 gives 0 with bit 31 as the carry.
        const unsigned amount = type == 0 ? imm5 : (imm5 == 0 ? 32 : imm5);
        const Value m = reg(rn);
        const Shifted r = shift(m.v, type, amount, s_.c);
        const Value result{r.v, m.from};
        if (setFlags) {
            setNZ(result);
            // A shift by 0 leaves the carry alone, so its sources and the address of its last
            // setter must stay too.
            if (amount != 0) setC(r.carry, m.from);
            s_.origin = {FlagOrigin::Kind::Other};
        }
        return write(rd, result);
    }
    case 0b00011: {  // ADD/SUB register or 3-bit immediate
        const bool immediate = hw & (1u << 10), sub = hw & (1u << 9);
        const unsigned rmOrImm = bits(hw, 8, 6);
        const Value m = immediate ? Value{rmOrImm, 0} : reg(rmOrImm);
        write(rd, sub ? subtract(reg(rn), m, setFlags, static_cast<int>(rn)) : add(reg(rn), m, setFlags, static_cast<int>(rn)));
        // Only when source and destination are the same register does it step by a constant. A
        // subtraction is given as a negative addend: SUBS r0, r0, #1 records 0xFFFFFFFF, to be
        // added modulo 2^32.
        if (immediate && rd == rn) {
            step_.addImmediate = true;
            step_.immediate = sub ? 0u - rmOrImm : rmOrImm;
        }
        return;
    }
    // The lambda sets N and Z before write stores the value; the carry and overflow are left as
    // they were.
    case 0b00100: return write(bits(hw, 10, 8), [&] {  // MOVS imm8
        const Value r{hw & 0xFFu, 0};
        if (setFlags) {
            setNZ(r);
            s_.origin = {FlagOrigin::Kind::Other};
        }
        return r;
    }());
    case 0b00101: {  // CMP imm8
        const unsigned rn8 = bits(hw, 10, 8);
        subtract(reg(rn8), {hw & 0xFFu, 0}, true, static_cast<int>(rn8));
        return;
    }
    case 0b00110: case 0b00111: {  // ADDS/SUBS imm8
        const unsigned rdn = bits(hw, 10, 8);
        const bool sub = (hw >> 11) == 0b00111;
        const Value imm{hw & 0xFFu, 0};
        write(rdn, sub ? subtract(reg(rdn), imm, setFlags, static_cast<int>(rdn)) : add(reg(rdn), imm, setFlags, static_cast<int>(rdn)));
        step_.addImmediate = true;
        step_.immediate = sub ? 0u - imm.v : imm.v;
        return;
    }
    case 0b01000: {
        if ((hw & 0xFC00) == 0x4000) {  // data processing (register)
            // In this group the low field is both first operand and destination, and the field
            // named rn holds the second operand.
            const Value dn = reg(rd), m = reg(rn);
            const Sources both = dn.from | m.from;
            switch (bits(hw, 9, 6)) {
            case 0x0: { const Value r{dn.v & m.v, both}; logicFlags(r, s_.c, s_.cFrom, setFlags); return write(rd, r); }
            case 0x1: { const Value r{dn.v ^ m.v, both}; logicFlags(r, s_.c, s_.cFrom, setFlags); return write(rd, r); }
            case 0x2: case 0x3: case 0x4: case 0x7: {  // LSL, LSR, ASR, ROR by register
                // Indexed by the opcode: 2, 3, 4 and 7 give shift types 0 to 3 (LSL, LSR, ASR,
                // ROR). The other entries are filler, since the case labels let no other opcode
                // in.
                static constexpr unsigned kType[] = {0, 0, 0, 1, 2, 0, 0, 3};
                const Shifted r = shift(dn.v, kType[bits(hw, 9, 6)], m.v & 0xFF, s_.c);
                const Value result{r.v, both};
                if (setFlags) {
                    setNZ(result);
                    // The amount is known only at run time, and a zero amount passes the old carry
                    // through, so the carry's old sources are kept in the set whatever the amount
                    // was.
                    setC(r.carry, both | s_.cFrom);
                    s_.origin = {FlagOrigin::Kind::Other};
                }
                return write(rd, result);
            }
            case 0x5: return write(rd, arithmetic(dn, m, s_.c, s_.cFrom, setFlags, FlagOrigin::Kind::Other, dn, m, -1));
            case 0x6:
                return write(rd, arithmetic(dn, {~m.v, m.from}, s_.c, s_.cFrom, setFlags, FlagOrigin::Kind::Other, dn, m, -1));
            case 0x8: { const Value r{dn.v & m.v, both}; logicFlags(r, s_.c, s_.cFrom, true); return; }  // TST
            // 0 - m as ~m + 0 + 1: for m = 1 this is 0xFFFFFFFF with the carry clear, and for m =
            // 0 it is 0 with the carry set.
            case 0x9: return write(rd, arithmetic({~m.v, m.from}, {0, 0}, true, 0, setFlags, FlagOrigin::Kind::Other, m, {}, -1));  // RSB #0
            case 0xA: subtract(dn, m, true, static_cast<int>(rd)); return;  // CMP
            case 0xB: add(dn, m, true, static_cast<int>(rd)); return;       // CMN
            case 0xC: { const Value r{dn.v | m.v, both}; logicFlags(r, s_.c, s_.cFrom, setFlags); return write(rd, r); }
            case 0xD: {  // MUL: N and Z only
                const Value r{dn.v * m.v, both};
                if (setFlags) {
                    setNZ(r);
                    s_.origin = {FlagOrigin::Kind::Other};
                }
                return write(rd, r);
            }
            case 0xE: { const Value r{dn.v & ~m.v, both}; logicFlags(r, s_.c, s_.cFrom, setFlags); return write(rd, r); }
            default: { const Value r{~m.v, m.from}; logicFlags(r, s_.c, s_.cFrom, setFlags); return write(rd, r); }
            }
        }
        // Special data processing and branch exchange: the high registers.
        const unsigned rdn = (hw & 7) | ((hw >> 4) & 8), rm = bits(hw, 6, 3);
        // Bit 7 of the halfword is the top bit of rdn, so these forms reach r8 to r15: a low field
        // of 5 with bit 7 set names r13.
        switch (bits(hw, 9, 8)) {
        case 0: return write(rdn, add(reg(rdn), reg(rm), false, -1));  // ADD (no flags)
        case 1: subtract(reg(rdn), reg(rm), true, static_cast<int>(rdn)); return;  // CMP
        case 2: return write(rdn, reg(rm));                                        // MOV (no flags)
        default: {
            if (hw & 0x80) return refuse("blx through a register");
            const Value target = reg(rm);
            // Bit 0 of the target selects Thumb state and is not part of the address, so it must
            // be set here and is cleared before the jump.
            if (!(target.v & 1)) return refuse("a branch that leaves Thumb state");
            if (inItBlock()) return refuse("a branch inside an IT block");
            // A return is recognised by its register alone; targetFrom tells the caller whether
            // the destination depends on the starting state.
            step_.ret = rm == kLr;
            step_.targetFrom = target.from;
            return branchTo(target.v & ~1u);
        }
        }
    }
    case 0b01001: {  // LDR (literal)
        // Literal addresses count from the PC rounded down to a word: at 0x1002 the PC reads
        // 0x1006 and the base is 0x1004.
        const std::uint32_t base = (step_.pc + 4) & ~3u;
        return doLoad({base, 0}, (hw & 0xFFu) * 4, 4, false, bits(hw, 10, 8));
    }
    case 0b01010: case 0b01011: {  // load/store, register offset
        const unsigned op = bits(hw, 11, 9);
        if (op < 3) return refuse("a store");
        // Indexed by op. The first three entries belong to stores, refused above; 3 and 7 are the
        // sign-extending byte and halfword loads.
        static constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const Value m = reg(bits(hw, 8, 6)), n = reg(rn);
        // The address depends on both registers, so the sources of the offset register are joined
        // to the base's, as doLoad takes only the base's set.
        return doLoad({n.v, n.from | m.from}, m.v, kSize[op], op == 3 || op == 7, rd);
    }
    case 0b01100: case 0b01110: case 0b10000: case 0b10010: return refuse("a store");
    case 0b01101: return doLoad(reg(rn), bits(hw, 10, 6) * 4, 4, false, rd);  // LDR imm5
    case 0b01111: return doLoad(reg(rn), bits(hw, 10, 6), 1, false, rd);      // LDRB imm5
    case 0b10001: return doLoad(reg(rn), bits(hw, 10, 6) * 2, 2, false, rd);  // LDRH imm5
    case 0b10011: return refuse("a load from the stack");
    case 0b10100: return write(bits(hw, 10, 8), {((step_.pc + 4) & ~3u) + (hw & 0xFFu) * 4, 0});  // ADR
    case 0b10101: {  // ADD Rd, SP, imm8
        const Value sp = reg(kSp);
        return write(bits(hw, 10, 8), {sp.v + (hw & 0xFFu) * 4, sp.from});
    }
    case 0b10110: case 0b10111: {  // miscellaneous
        // The mask leaves bits 11 and 9 free: bit 11 tells CBNZ from CBZ, and bit 9 is the top bit
        // of the offset.
        if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
            if (inItBlock()) return refuse("cbz inside an IT block");
            const Value n = reg(rd);
            const bool nonzero = hw & (1u << 11);
            step_.decision = step_.branchDecision = true;
            step_.condition = nonzero ? Step::kNonZero : Step::kZero;
            step_.decisionFrom = n.from;
            // No flags are read or changed; the test is reported as a subtraction of 0 from the
            // register so that the caller can treat it like a CMP with 0.
            step_.decisionOrigin = {FlagOrigin::Kind::Subtract, n.v, 0, n.from, 0, static_cast<int>(rd), step_.pc};
            step_.taken = (n.v != 0) == nonzero;
            // The offset is unsigned, 0 to 126 in steps of 2, so this branch only goes forward.
            if (step_.taken) branchTo(step_.pc + 4 + ((((hw >> 9) & 1) << 6) | (bits(hw, 7, 3) << 1)));
            return;
        }
        if ((hw & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
            const Value m = reg(rn);
            switch (bits(hw, 7, 6)) {
            case 0: return write(rd, {signExtend(m.v & 0xFFFF, 16), m.from});
            case 1: return write(rd, {signExtend(m.v & 0xFF, 8), m.from});
            case 2: return write(rd, {m.v & 0xFFFF, m.from});
            default: return write(rd, {m.v & 0xFF, m.from});
            }
        }
        if ((hw & 0xFF00) == 0xBF00) {
            if (hw & 0xF) {  // IT
                if (inItBlock()) return refuse("an IT inside an IT block");
                // The low byte holds the first condition and the mask, exactly the form of
                // ITSTATE. 0xBF08 stores 0x08: condition 0 (EQ) for a single instruction.
                s_.it = static_cast<std::uint8_t>(hw & 0xFF);
                return;
            }
            if (hw == 0xBF00) return;  // NOP
            return refuse("a hint the machine steps over itself (wfe, wfi, yield, sev)");
        }
        return refuse("a stack, system or exception instruction");
    }
    case 0b11000: case 0b11001: return refuse("a load or store of several registers");
    case 0b11010: case 0b11011: {  // B<cond>, UDF, SVC
        const unsigned cond = bits(hw, 11, 8);
        if (cond >= 14) return refuse("an undefined instruction or a supervisor call");
        // The offset is a signed count of halfwords: 0xFE becomes 0x1FC, sign-extended to -4,
        // which branches back to the instruction itself.
        return conditionalBranch(cond, step_.pc + 4 + signExtend((hw & 0xFFu) << 1, 9));
    }
    case 0b11100:  // B
        // A low half of 1000 in ITSTATE marks the block's last instruction, the one place in a
        // block where this branch is accepted.
        if (inItBlock() && (s_.it & 0xF) != 0x8) return refuse("a branch inside an IT block");
        return branchTo(step_.pc + 4 + signExtend((hw & 0x7FFu) << 1, 12));
    default: return refuse("an instruction the evaluator does not know");
    }
}

void Execution::run32(std::uint16_t hw1, std::uint16_t hw2) {
    // The 32-bit forms carry their own flag-setting bit, so unlike run16 nothing here depends on
    // being in an IT block.
    const bool setFlagsBit = hw1 & (1u << 4);
    const unsigned rn = hw1 & 0xF, rd = bits(hw2, 11, 8);
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) {  // branches and miscellaneous control
        const unsigned op = bits(hw2, 14, 12);
        if ((op & 0b101) == 0b000) {  // B<cond> (T3)
            const unsigned cond = bits(hw1, 9, 6);
            if (cond >= 14) return refuse("a system instruction");
            return conditionalBranch(cond, step_.pc + 4 + conditionalBranchOffset(hw1, hw2));
        }
        const std::uint32_t target = step_.pc + 4 + branchOffset(hw1, hw2);
        if (inItBlock()) return refuse("a branch inside an IT block");
        if (op & 0b100) {  // BL (op 1x1; blx to ARM state, 1x0, is refused)
            if (!(op & 1)) return refuse("blx to ARM state");
            // The return address has bit 0 set, as the BX check in run16 demands: a BL at 0x1000
            // leaves 0x1005, and BX LR goes back to 0x1004. It is a constant, so LR loses its
            // sources.
            s_.r[kLr] = (step_.pc + 4) | 1;
            s_.from[kLr] = 0;
            step_.wrote = static_cast<int>(kLr);
            step_.call = true;
            return branchTo(target);
        }
        return branchTo(target);  // B (T4)
    }
    if ((hw1 & 0xFA00) == 0xF000 && !(hw2 & 0x8000)) {  // data processing, modified immediate
        const Shifted imm = expandImmediate((bits(hw1, 10, 10) << 11) | (bits(hw2, 14, 12) << 8) | (hw2 & 0xFF), s_.c);
        const unsigned op = bits(hw1, 8, 5);
        // True when either of the top two bits of the 12-bit immediate is set, which is when
        // expandImmediate rotates. The carry is then bit 31 of a constant and has no sources;
        // otherwise the old carry passes through with its own.
        const bool flagsFromCarry = bits(hw1, 10, 10) || bits(hw2, 14, 12) >= 4;  // the rotation's carry
        dataProcessing(op, setFlagsBit, rn, rd, {imm.v, 0}, imm.carry, flagsFromCarry ? 0 : s_.cFrom);
        // A destination of PC is CMN or CMP here and writes nothing, so it must not be reported as
        // a register stepping by a constant.
        if (setFlagsBit && (op == 0x8 || op == 0xD) && rd != kPc && rd == rn) {
            step_.addImmediate = true;
            step_.immediate = op == 0xD ? 0u - imm.v : imm.v;
        }
        return;
    }
    // The 12 bits are used as they stand, 0 to 4095, without the expansion of the group above, and
    // these forms leave the flags alone.
    if ((hw1 & 0xFA00) == 0xF200 && !(hw2 & 0x8000)) {  // plain binary immediate
        const unsigned op = bits(hw1, 8, 4);
        const std::uint32_t imm12 = (bits(hw1, 10, 10) << 11) | (bits(hw2, 14, 12) << 8) | (hw2 & 0xFF);
        switch (op) {
        case 0b00000:  // ADDW, ADR
            if (rn == kPc) return write(rd, {((step_.pc + 4) & ~3u) + imm12, 0});
            write(rd, add(reg(rn), {imm12, 0}, false, -1));
            if (rd == rn) {
                step_.addImmediate = true;
                step_.immediate = imm12;
            }
            return;
        case 0b01010:  // SUBW, ADR
            if (rn == kPc) return write(rd, {((step_.pc + 4) & ~3u) - imm12, 0});
            write(rd, subtract(reg(rn), {imm12, 0}, false, -1));
            if (rd == rn) {
                step_.addImmediate = true;
                step_.immediate = 0u - imm12;
            }
            return;
        case 0b00100:  // MOVW
            // The rn field holds the top four bits of the 16-bit constant: rn = 4 with imm12 = 0
            // gives 0x4000.
            return write(rd, {(rn << 12) | imm12, 0});
        case 0b01100: {  // MOVT
            const Value d = reg(rd);
            // The low half survives, so the result still depends on whatever the register depended
            // on before.
            return write(rd, {(d.v & 0xFFFF) | (((rn << 12) | imm12) << 16), d.from});
        }
        case 0b10100: case 0b11100: {  // SBFX, UBFX
            // The encoding stores the width less one. With lsb 4 and width 8, 0x12345F80 yields
            // 0xF8 for UBFX and 0xFFFFFFF8 for SBFX.
            const unsigned lsb = (bits(hw2, 14, 12) << 2) | bits(hw2, 7, 6), width = (hw2 & 0x1F) + 1;
            if (lsb + width > 32) return refuse("a bit field beyond the register");
            const Value n = reg(rn);
            // A full-width field is taken whole because a shift by 32 to build its mask would be
            // undefined.
            std::uint32_t field = width == 32 ? n.v : (n.v >> lsb) & ((1u << width) - 1);
            if (op == 0b10100 && width < 32) field = signExtend(field, width);
            return write(rd, {field, n.from});
        }
        default: return refuse("a 32-bit immediate instruction the evaluator does not know");
        }
    }
    if ((hw1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
        const unsigned type = bits(hw2, 5, 4), imm5 = (bits(hw2, 14, 12) << 2) | bits(hw2, 7, 6);
        unsigned amount = imm5;
        // As in run16, an encoded 0 means 32 for LSR and ASR. For ROR it encodes RRX, refused
        // below.
        if (type == 1 || type == 2) amount = imm5 == 0 ? 32 : imm5;
        if (type == 3 && imm5 == 0) return refuse("rrx");
        const Value m = reg(hw2 & 0xF);
        const Shifted operand = shift(m.v, type, amount, s_.c);
        // An unshifted operand passes the current carry through with its sources; a shifted one
        // takes the carry from m's bits. Only the logic operations use this carry.
        dataProcessing(bits(hw1, 8, 5), setFlagsBit, rn, rd, {operand.v, m.from}, operand.carry,
                       amount == 0 ? s_.cFrom : m.from);
        return;
    }
    if ((hw1 & 0xFE00) == 0xF800) {  // loads and stores of one register
        if (!(hw1 & (1u << 4))) return refuse("a store");
        const unsigned size = 1u << bits(hw1, 6, 5);
        if (size == 8) return refuse("an instruction the evaluator does not know");
        const bool signExtended = hw1 & (1u << 8);
        const unsigned rt = bits(hw2, 15, 12);
        if (rt == kPc) return refuse("a load into the PC or a preload");
        if (rn == kPc) {  // literal, with the U bit
            const std::uint32_t base = (step_.pc + 4) & ~3u;
            const std::uint32_t offset = hw2 & 0xFFF;
            return doLoad({base, 0}, (hw1 & (1u << 7)) ? offset : 0u - offset, size, signExtended, rt);
        }
        // Has to be tested before the next form: with a 12-bit offset, the bits that the next test
        // looks at are part of the offset.
        if (hw1 & (1u << 7)) return doLoad(reg(rn), hw2 & 0xFFF, size, signExtended, rt);  // imm12
        if ((hw2 & 0x0F00) == 0x0C00) return doLoad(reg(rn), 0u - (hw2 & 0xFF), size, signExtended, rt);  // negative imm8
        return refuse("a load that writes its base back, or a register offset");
    }
    refuse("a 32-bit instruction the evaluator does not know");
}

}  // namespace

EvalState EvalState::fromCpu(const std::array<std::uint32_t, 16>& registers, std::uint32_t xpsr) {
    EvalState state;
    state.r = registers;
    for (unsigned i = 0; i < 16; ++i) state.from[i] = kFromRegister(i);
    // The PC is a known address for the instruction being evaluated, not an input, so it counts as
    // a constant.
    state.from[kPc] = 0;
    state.n = xpsr & kN;
    state.z = xpsr & kZ;
    state.c = xpsr & kC;
    state.v = xpsr & kV;
    state.nFrom = kNFrom;
    state.zFrom = kZFrom;
    state.cFrom = kCFrom;
    state.vFrom = kVFrom;
    // xPSR stores ITSTATE in two pieces: its bits 1..0 at 26..25 and its bits 7..2 at 15..10.
    // xpsrOf splits it the same way.
    state.it = static_cast<std::uint8_t>(((xpsr >> 25) & 3) | ((xpsr >> 8) & 0xFC));
    return state;
}

std::uint32_t EvalState::xpsr(std::uint32_t base) const { return xpsrOf(base, {n, z, c, v}, it); }

std::uint32_t xpsrOf(std::uint32_t base, const Nzcv& flags, std::uint8_t it) {
    // The fields about to be filled in are cleared first, or flags and IT bits set in base would
    // survive the ORs below.
    std::uint32_t value = base & ~(kN | kZ | kC | kV | (3u << 25) | (0x3Fu << 10));
    value |= (flags.n ? kN : 0) | (flags.z ? kZ : 0) | (flags.c ? kC : 0) | (flags.v ? kV : 0);
    value |= (std::uint32_t{it} & 3) << 25 | (std::uint32_t{it} & 0xFC) << 8;
    return value;
}

Nzcv comparisonFlags(FlagOrigin::Kind kind, std::uint32_t a, std::uint32_t b) {
    // Uses the same adder as the executed instructions, so the flags match theirs for any a and b.
    // Any kind but Add is taken as a subtraction.
    const Sum sum = kind == FlagOrigin::Kind::Add ? addWithCarry(a, b, false) : addWithCarry(a, ~b, true);
    return {(sum.v >> 31) != 0, sum.v == 0, sum.carry, sum.overflow};
}

bool conditionPasses(const EvalState& s, unsigned cond) { return conditionPasses(Nzcv{s.n, s.z, s.c, s.v}, cond); }

// A condition and its inverse read the same flags, so cond >> 1 selects the set. The pairs must
// stay in step with conditionPasses. Every flag the condition names is included, even where one
// alone settled the outcome.
Sources conditionSources(const EvalState& s, unsigned cond) {
    switch (cond >> 1) {
    case 0: return s.zFrom;
    case 1: return s.cFrom;
    case 2: return s.nFrom;
    case 3: return s.vFrom;
    case 4: return s.cFrom | s.zFrom;
    case 5: return s.nFrom | s.vFrom;
    case 6: return s.zFrom | s.nFrom | s.vFrom;
    default: return 0;
    }
}

std::optional<std::uint16_t> ThumbEvaluator::halfword(std::uint32_t address) const {
    // The first test keeps the subtraction from wrapping for addresses below the slot; the + 2
    // demands that both bytes lie inside.
    if (address < base_ || address - base_ + 2 > code_.size()) return std::nullopt;
    const std::size_t at = address - base_;
    // Little-endian: the bytes 00 BF read as 0xBF00, a NOP.
    return static_cast<std::uint16_t>(code_[at] | code_[at + 1] << 8);
}

Step ThumbEvaluator::step(EvalState& state, const LoadPort& load) const {
    Step step;
    step.pc = state.r[kPc];
    const auto first = halfword(step.pc);
    if (!first) {
        step.refused = "code outside the application slot";
        return step;
    }
    step.length = thumbLength(*first);
    std::optional<std::uint16_t> second;
    if (step.length == 4 && !(second = halfword(step.pc + 2))) {
        step.refused = "code outside the application slot";
        return step;
    }
    // Must come before execution, so that a taken branch can overwrite it. The refusals above
    // return before the state is touched.
    state.r[kPc] = step.pc + step.length;
    Execution execution(state, load, step);
    // Taken before execution, because an IT instruction sets state.it itself and its fresh ITSTATE
    // must not be advanced for it.
    const bool inIt = state.it != 0;
    bool execute = true;
    if (inIt) {
        const unsigned cond = state.it >> 4;
        step.decision = true;
        step.decisionFrom = conditionSources(state, cond);
        step.decisionOrigin = state.origin;
        // An instruction whose condition fails is not decoded, so even one the evaluator does not
        // support passes without a refusal.
        step.taken = execute = conditionPasses(state, cond);
    }
    const bool isIt = !inIt && (*first & 0xFF00) == 0xBF00 && (*first & 0xF);
    if (execute) {
        if (step.length == 4)
            execution.run32(*first, *second);
        else
            execution.run16(*first);
    }
    // Past the instruction: the IT block advances (an IT instruction has just begun one).
    if (inIt && !isIt) {
        // The low five bits shift left, bringing the next condition's lowest bit into place, until
        // the low three are zero. ITE EQ starts as 0x0C (EQ), becomes 0x18 (condition 1, NE) and
        // then ends at 0. This happens for skipped instructions too.
        if ((state.it & 7) == 0)
            state.it = 0;
        else
            state.it = static_cast<std::uint8_t>((state.it & 0xE0) | ((state.it << 1) & 0x1F));
    }
    return step;
}

}  // namespace beamdraw::emu::fast_forward
