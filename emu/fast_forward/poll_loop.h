// A loop that polls a peripheral's status register, recognised by its shape and proved from
// its instructions: the pass from the loop's head back to it, evaluated outside the CPU
// engine (thumb_evaluator.h), repeats exactly while the status stays the same.
//
// What the proof asks of one pass (with `stable` the registers the pass leaves as it found
// them, written or not):
// - every instruction is one the evaluator knows: no store, no stack operation, no write
//   to SP, no hint; calls and returns balance, and the pass comes back to its head;
// - it reads exactly one peripheral register, once, at an address that does not change,
//   and otherwise loads only constant memory (flash, the host's read-only page);
// - every register it writes gets a value computed from stable registers, constants and
//   the status alone, except at most one counter, which it adds 1 to or takes 1 from,
//   once, and reads nowhere else;
// - every decision (a branch, cbz, an IT condition), branch target and load address
//   depends on stable registers, constants and the status alone, except one conditional
//   branch, which may test the counter (the loop's own exit), by a comparison or cbz;
// - nothing reads the flags as they were at the head.
// Then every pass sees the same registers but the counter, makes the same decisions but
// the exit, and leaves the same values behind: after j passes the state at the head is that
// after the first one with the counter moved j steps, and the exit's comparison changes its
// outcome only where the counter crosses one of a few values (firstExit()).
#pragma once

#include "emu/fast_forward/thumb_evaluator.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace beamdraw::emu::fast_forward {

// One pass from the head, evaluated.
struct Pass {
    std::vector<Step> steps;
    EvalState end;
    bool backAtHead = false;
    const char* refused = nullptr;  // the first step's refusal, or why the pass never came back
    int leftPath = -1;              // along a known path: the first instruction off it
    unsigned length = 0;            // instructions evaluated
};

// Evaluates from `start` (at the head) until the head comes round again at the call depth it
// began with, for at most maxInstructions; with `along`, stops at the first instruction off
// that path, and keeps only the steps' count (not the steps). Fills `pass` (its buffers are
// kept, so passes evaluated again allocate nothing).
void runPass(Pass& pass, const ThumbEvaluator& code, const EvalState& start, std::uint32_t head, const LoadPort& load,
             unsigned maxInstructions, const std::vector<std::uint32_t>* along = nullptr);

struct PollLoop {
    std::uint32_t head = 0;
    std::vector<std::uint32_t> path;  // the instructions of a pass that stays in the loop
    std::uint32_t statusAddress = 0;
    unsigned statusSize = 0;
    std::uint16_t stable = 0;   // registers the pass leaves as it found them
    std::uint16_t written = 0;  // registers the pass writes
    // Registers whose values at the head the pass depends on: the pass behaves alike from any
    // head where these (but the counter) hold what they held in the pass proved from.
    std::uint16_t uses = 0;
    int counter = -1;           // the counting register, -1 for none
    std::uint32_t step = 0;     // what a pass adds to it: 1 or 0xFFFFFFFF
    int exitStep = -1;          // the index in path of the branch that tests the counter
    FlagOrigin exitOrigin;      // its comparison in the pass proved from
    unsigned exitCondition = 0;  // the branch's condition (Step::condition)
    // The counters at which the exit's comparison may come out otherwise, in order.
    std::array<std::uint32_t, 18> exitCounters{};
    std::size_t exitCounterCount = 0;
    bool staysWhenTaken = false;
    // The compared value is the counter as the pass found it plus this (0 or the step).
    std::uint32_t exitOffset = 0;
    // The flags a pass leaves behind: each the same in every pass, or (counterFlags: bits 3..0
    // for N, Z, C, V) those of a comparison of the counter plus flagOffset with flagB; or, when
    // neither holds, known only by evaluating the pass (flagsEvaluated).
    std::uint8_t counterFlags = 0;
    bool flagsEvaluated = false;
    FlagOrigin::Kind flagKind = FlagOrigin::Kind::None;
    std::uint32_t flagOffset = 0, flagB = 0;

    // Instructions a pass counts, and of them those it carries out: an instruction whose IT
    // condition fails is skipped (the CPU engine shows a code hook none of those).
    unsigned instructions() const { return static_cast<unsigned>(path.size()); }
    unsigned carriedOut = 0;
};

// The proof of the loop from its first pass (start: the state at the head the pass began
// from, as EvalState::fromCpu gives it; isPeripheral: whether a load's address is a
// peripheral's), into `loop`. nullptr when it holds, else why not.
const char* prove(const Pass& pass, const EvalState& start, const std::function<bool(std::uint32_t)>& isPeripheral,
                  PollLoop& loop);

// The state at the head after `passes` (at least 1) passes that stayed in the loop, from the
// state at the head before them (start), the state after the first pass proved from (first)
// and the counter at the start; flags as that first pass left them (no pass reads them
// before it sets them).
EvalState stateAfter(const PollLoop& loop, const std::array<std::uint32_t, 16>& start, const EvalState& first,
                     std::uint64_t passes);
// Whether the pass that begins with the counter at `counter` leaves the loop at its exit.
bool exitsAt(const PollLoop& loop, std::uint32_t counter);
// Fills in the counters at which the exit's comparison may change (prove() does).
void findExitCounters(PollLoop& loop);

// The first pass (counted from 0, the one that begins with the counter at `counter`) before
// `before` that leaves the loop at its exit, or `before` if none does. The exit's comparison
// can change its outcome only where the compared value (which moves by the step each pass)
// meets one of the few values at which a flag of the comparison changes: only those passes
// are looked at.
std::uint64_t firstExit(const PollLoop& loop, std::uint32_t counter, std::uint64_t before);

}  // namespace beamdraw::emu::fast_forward
