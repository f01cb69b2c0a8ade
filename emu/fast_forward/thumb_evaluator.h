// Runs single Thumb instructions outside the CPU engine, on a register file of its own: the
// part of the instruction set a loop that polls a status register is made of (moves, adds
// and compares, logic and shifts, loads, branches, calls and returns, IT blocks).
//
// Beside every value it keeps where the value came from: the registers and flags as they
// were when the evaluation began (its sources). A value computed only from constants and
// from what a load returned has no sources. This is what proves a loop pass repeats: a
// register the pass writes from no source of its own gets the same value in every pass.
//
// Anything else (stores, stack operations, writes to SP or PC other than branches,
// exception-causing and system instructions) is refused with the reason: the evaluator never
// guesses.
#pragma once

#include "emu/fast_forward/thumb_arithmetic.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace beamdraw::emu::fast_forward {

// Bit i: register i (0..15) as it was at the start; bits 16..19: the flags N, Z, C, V.
using Sources = std::uint32_t;
inline constexpr Sources kFromRegister(unsigned r) { return Sources{1} << r; }
inline constexpr Sources kFromFlags = Sources{0xF} << 16;

// What a flag-setting addition or subtraction compared: the flags hold those of a + b
// (add) or a - b (subtract); cbz/cbnz test a against 0.
struct FlagOrigin {
    enum class Kind { None, Add, Subtract, Other } kind = Kind::None;
    std::uint32_t a = 0, b = 0;
    Sources aFrom = 0, bFrom = 0;
    int aRegister = -1;         // the register a was read from, -1 for an immediate
    std::uint32_t address = 0;  // the instruction that set the flags
};

// The CPU as the evaluator sees it.
struct EvalState {
    std::array<std::uint32_t, 16> r{};  // r[15]: the address of the next instruction
    std::array<Sources, 16> from{};
    bool n = false, z = false, c = false, v = false;
    Sources nFrom = 0, zFrom = 0, cFrom = 0, vFrom = 0;
    std::uint8_t it = 0;  // ITSTATE: firstcond and mask, 0 outside an IT block
    FlagOrigin origin;    // what set the flags last (Kind::None: nothing evaluated did)
    FlagOrigin arithmetic;  // the last addition or subtraction that set them
    // The instruction that set each flag last (0: none evaluated).
    std::uint32_t nAt = 0, zAt = 0, cAt = 0, vAt = 0;

    // From the CPU's registers and xPSR; every register and flag its own source.
    static EvalState fromCpu(const std::array<std::uint32_t, 16>& registers, std::uint32_t xpsr);
    // xPSR with the flags and ITSTATE as evaluated, other bits from `base`.
    std::uint32_t xpsr(std::uint32_t base) const;
};


struct Load {
    std::uint32_t address = 0;
    unsigned size = 0;
    Sources addressFrom = 0;
};

// Answers the loads of the evaluated code (nullopt: refused, the evaluation stops).
class LoadPort {
public:
    virtual std::optional<std::uint32_t> load(const Load& access) const = 0;

protected:
    ~LoadPort() = default;
};

// One evaluated instruction.
struct Step {
    std::uint32_t pc = 0;
    unsigned length = 2;
    const char* refused = nullptr;  // why the instruction cannot be evaluated; nullptr: it was
    // A decision: a conditional branch, cbz/cbnz, or a condition of an IT block.
    bool decision = false;
    bool branchDecision = false;  // a conditional branch or cbz/cbnz (not an IT condition)
    bool taken = false;           // the branch taken, or the IT condition passed
    Sources decisionFrom = 0;
    FlagOrigin decisionOrigin;  // the flags' (or the cbz operand's) origin
    // The branch's condition (0..13); kZero or kNonZero for cbz and cbnz.
    unsigned condition = 0;
    static constexpr unsigned kZero = 16, kNonZero = 17;
    std::optional<Load> load;
    Sources targetFrom = 0;  // bx: where the branch goes depends on these
    int wrote = -1;  // the register written (not the PC), -1 for none
    bool addImmediate = false;  // wrote = wrote + immediate, the immediate in `immediate`
    std::uint32_t immediate = 0;
    bool call = false, ret = false;  // bl (or blx), and bx to the link register
};

class ThumbEvaluator {
public:
    // code: the bytes from `base`; instructions outside them are refused.
    ThumbEvaluator(std::span<const std::uint8_t> code, std::uint32_t base) : code_(code), base_(base) {}

    // Evaluates the instruction at state.r[15] and moves state on to the next one.
    Step step(EvalState& state, const LoadPort& load) const;

private:
    std::optional<std::uint16_t> halfword(std::uint32_t address) const;

    std::span<const std::uint8_t> code_;
    std::uint32_t base_;
};

// xPSR with these flags and ITSTATE, its other bits from `base`.
std::uint32_t xpsrOf(std::uint32_t base, const Nzcv& flags, std::uint8_t it);
// The flags a comparison leaves: a - b (Subtract, as CMP and SUBS) or a + b (Add, as CMN and ADDS).
Nzcv comparisonFlags(FlagOrigin::Kind kind, std::uint32_t a, std::uint32_t b);
bool conditionPasses(const EvalState& state, unsigned cond);
// The flags a condition reads.
Sources conditionSources(const EvalState& state, unsigned cond);

}  // namespace beamdraw::emu::fast_forward
