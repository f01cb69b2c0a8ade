/*
 * Evaluates one pass of a polling loop and reduces it to a description from which the result of
 * many passes can be computed. runPass steps the evaluator from the head until control is back
 * there; prove then checks the recorded steps for anything that varies between passes and fills a
 * PollLoop. firstExit and stateAfter work from that description alone, the one giving how many
 * passes stay in the loop, the other what they leave behind. They rely on a loop that prove
 * accepted, because the critical counters of the exit are worked out there, once.
 */
#include "emu/fast_forward/poll_loop.h"

#include <algorithm>
#include <bit>

namespace beamdraw::emu::fast_forward {
namespace {

constexpr unsigned kPc = 15;

// A subset test on bit sets: sources r0 and r3 against an allowed set of r0 alone leave the bit of
// r3 over and fail. A value with no sources passes against any set.
bool within(Sources sources, Sources allowed) { return (sources & ~allowed) == 0; }

}  // namespace

// pass.end is written only on the return that sets backAtHead; after the other returns it still
// holds what an earlier run left, so the flag must be checked first.
void runPass(Pass& pass, const ThumbEvaluator& code, const EvalState& start, std::uint32_t head, const LoadPort& load,
             unsigned maxInstructions, const std::vector<std::uint32_t>* along) {
    pass.steps.clear();
    pass.backAtHead = false;
    pass.refused = nullptr;
    pass.leftPath = -1;
    pass.length = 0;
    EvalState state = start;
    state.r[kPc] = head;
    // Signed, because a head inside a called function meets the return first: the depth goes to -1
    // there and comes back to 0 when the loop calls the function again.
    int depth = 0;
    for (unsigned i = 0; i < maxInstructions; ++i) {
        // Tested before the step, so an instruction off the path is not evaluated. Running past
        // the end of the path counts as leaving it too.
        if (along && (i >= along->size() || (*along)[i] != state.r[kPc])) {
            pass.leftPath = static_cast<int>(i);
            pass.refused = "off the loop's path";
            return;
        }
        const Step step = code.step(state, load);
        const bool refused = step.refused != nullptr;
        if (step.call) ++depth;
        if (step.ret) --depth;
        ++pass.length;
        if (!along) pass.steps.push_back(step);
        if (refused) {
            pass.refused = step.refused;
            return;
        }
        // The address alone is not enough: the head reached at another call depth, or inside an IT
        // block, is not the state the pass began in, so evaluation goes on.
        if (state.r[kPc] == head && depth == 0 && state.it == 0) {
            pass.backAtHead = true;
            pass.end = state;
            return;
        }
    }
    pass.refused = "no way back to the head within a short pass";
}

// Needs a pass run without `along`, since it works from the recorded steps. A refusal may leave
// `loop` partly filled, so its contents count only when nullptr is returned.
const char* prove(const Pass& pass, const EvalState& start, const std::function<bool(std::uint32_t)>& isPeripheral,
                  PollLoop& loop) {
    auto refuse = [](const char* reason) { return reason; };
    if (!pass.backAtHead) return refuse(pass.refused ? pass.refused : "the pass does not come back to its head");
    if (start.it != 0) return refuse("the head lies inside an IT block");

    std::uint16_t written = 0;
    for (const Step& step : pass.steps)
        if (step.wrote >= 0) written |= static_cast<std::uint16_t>(1u << step.wrote);
    std::vector<std::uint32_t> path = std::move(loop.path);  // its room kept
    path.clear();
    loop = PollLoop{};
    loop.path = std::move(path);
    loop.head = pass.steps.front().pc;
    loop.written = written;
    for (unsigned r = 0; r < 15; ++r) {
        const bool isWritten = written & (1u << r);
        // A register that is written but ends with its old value is stable as well, so other
        // values may be computed from it without varying between passes.
        if (!isWritten || pass.end.r[r] == start.r[r]) loop.stable |= static_cast<std::uint16_t>(1u << r);
    }
    const Sources stable = loop.stable;  // register bits only: no flag is ever allowed

    // What the pass writes comes from what every pass finds the same, but for one counter.
    for (unsigned r = 0; r < 15; ++r) {
        if (!(written & (1u << r))) continue;
        const Sources from = pass.end.from[r];
        if (within(from, stable)) continue;
        // The counter must derive from itself alone. A second such register is refused, since
        // stateAfter and firstExit follow a single one.
        if (from != kFromRegister(r) || loop.counter >= 0 || (loop.stable & (1u << r)))
            return refuse("a register the pass writes from what another pass left (not a simple counter)");
        loop.counter = static_cast<int>(r);
    }
    if (loop.counter >= 0) {
        unsigned writes = 0;
        const Step* update = nullptr;
        for (const Step& step : pass.steps)
            if (step.wrote == loop.counter) {
                ++writes;
                update = &step;
            }
        // A single write that adds 1 or -1 makes the counter pass through every value in turn,
        // which lets firstExit read the distance between two counters as a number of passes.
        if (writes != 1 || !update->addImmediate || (update->immediate != 1 && update->immediate != 0xFFFFFFFFu))
            return refuse("a counter that does not move by one, once a pass");
        loop.step = update->immediate;
        const auto c = static_cast<unsigned>(loop.counter);
        if (pass.end.r[c] != start.r[c] + loop.step) return refuse("a counter that does not move by one, once a pass");
    }
    const Sources withCounter = loop.counter >= 0 ? stable | kFromRegister(static_cast<unsigned>(loop.counter)) : stable;

    unsigned index = 0, peripheralLoads = 0;
    loop.carriedOut = 0;
    Sources uses = 0;
    for (unsigned r = 0; r < 15; ++r)
        if (written & (1u << r)) uses |= pass.end.from[r];
    // The flags left at the end are part of the state handed on at the head, so the registers
    // behind them count as uses too.
    uses |= pass.end.nFrom | pass.end.zFrom | pass.end.cFrom | pass.end.vFrom;
    for (const Step& step : pass.steps) {
        loop.path.push_back(step.pc);
        uses |= step.targetFrom | step.decisionFrom | (step.load ? step.load->addressFrom : 0);
        // Only an instruction skipped by its IT condition is left out; a conditional branch that
        // is not taken has still been carried out.
        if (!step.decision || step.branchDecision || step.taken) ++loop.carriedOut;
        if (step.load && isPeripheral(step.load->address)) {
            ++peripheralLoads;
            loop.statusAddress = step.load->address;
            loop.statusSize = step.load->size;
        }
        if (!within(step.targetFrom, stable)) return refuse("a branch whose target changes from pass to pass");
        if (step.load && !within(step.load->addressFrom, stable))
            return refuse("a load whose address changes from pass to pass");
        if (step.decision && !within(step.decisionFrom, stable)) {
            const FlagOrigin& origin = step.decisionOrigin;
            // exitStep stays -1 until the first test of the counter is found, so a second one is
            // refused. The other operand must be stable, or the critical counters computed from it
            // would hold for this pass alone.
            const bool onCounter = step.branchDecision && loop.exitStep < 0 && within(step.decisionFrom, withCounter) &&
                                   (origin.kind == FlagOrigin::Kind::Add || origin.kind == FlagOrigin::Kind::Subtract) &&
                                   origin.aRegister == loop.counter && loop.counter >= 0 &&
                                   origin.aFrom == kFromRegister(static_cast<unsigned>(loop.counter)) &&
                                   within(origin.bFrom, stable);
            if (!onCounter) return refuse("a decision on what changes from pass to pass, other than the counter's exit");
            loop.exitStep = static_cast<int>(index);
            loop.exitOrigin = origin;
            loop.exitCondition = step.condition;
            // The pass being proved came back to its head, so the way this branch went is the way
            // that stays in the loop.
            loop.staysWhenTaken = step.taken;
            // With 10 in the counter at the head, a test made before a decrement sees 10 and gives
            // offset 0; one made after it sees 9 and gives 0xFFFFFFFF, which is -1 modulo 2^32.
            loop.exitOffset = origin.a - start.r[static_cast<unsigned>(loop.counter)];
            findExitCounters(loop);
        }
        ++index;
    }
    if (peripheralLoads != 1) return refuse("a pass that reads no peripheral register, or more than one");
    loop.uses = static_cast<std::uint16_t>(uses & 0x7FFF);

    // Each flag at the end: from what every pass finds the same, or set last by a comparison of
    // the counter (with something every pass finds the same).
    const EvalState& end = pass.end;
    const FlagOrigin& arithmetic = end.arithmetic;
    const bool counterComparison = loop.counter >= 0 && arithmetic.aRegister == loop.counter &&
                                   arithmetic.aFrom == kFromRegister(static_cast<unsigned>(loop.counter)) &&
                                   within(arithmetic.bFrom, stable);
    const struct {
        Sources from;
        std::uint32_t at;
    } flags[4] = {{end.nFrom, end.nAt}, {end.zFrom, end.zAt}, {end.cFrom, end.cAt}, {end.vFrom, end.vAt}};
    for (unsigned f = 0; f < 4; ++f) {
        if (within(flags[f].from, stable)) continue;
        // The flag must have been set last by this very comparison; one that varies for another
        // reason cannot be rebuilt from the counter. The shift gives N bit 3, Z bit 2, C bit 1 and
        // V bit 0.
        if (counterComparison && flags[f].at == arithmetic.address)
            loop.counterFlags |= static_cast<std::uint8_t>(8u >> f);
        else
            loop.flagsEvaluated = true;
    }
    if (loop.counterFlags) {
        loop.flagKind = arithmetic.kind;
        loop.flagOffset = arithmetic.a - start.r[static_cast<unsigned>(loop.counter)];
        loop.flagB = arithmetic.b;
    }
    return nullptr;
}

EvalState stateAfter(const PollLoop& loop, const std::array<std::uint32_t, 16>& start, const EvalState& first,
                     std::uint64_t passes) {
    EvalState state = first;
    // `first` may come from a head where the unwritten registers held other values, so those are
    // taken from `start`. Written ones keep the result of the first pass, which later passes
    // repeat, except for the counter.
    for (unsigned r = 0; r < 15; ++r)
        if (!(loop.written & (1u << r))) state.r[r] = start[r];
    if (loop.counter >= 0) {
        const auto c = static_cast<unsigned>(loop.counter);
        // Arithmetic is modulo 2^32, so narrowing `passes` loses nothing: start 10, step
        // 0xFFFFFFFF and 3 passes give 7.
        state.r[c] = start[c] + static_cast<std::uint32_t>(passes) * loop.step;
    }
    return state;
}

void findExitCounters(PollLoop& loop) {
    // The flags of a - b (or a + b) change only where a - b (a + b) crosses 0 or the sign
    // boundary, or a itself does (carry, overflow): on both sides of each such value; a is the
    // counter plus the offset.
    const std::uint32_t b = loop.exitOrigin.b, minusB = 0u - b;
    // Six values with both neighbours make 18, the size of exitCounters. Subtracting exitOffset
    // turns a compared value into the counter at the head: 0 with offset 0xFFFFFFFF becomes 1.
    // When b is 0 the values coincide in threes and 6 distinct counters remain.
    const std::uint32_t critical[] = {b, b + 0x80000000u, minusB, minusB + 0x80000000u, 0, 0x80000000u};
    std::size_t n = 0;
    for (const std::uint32_t value : critical)
        for (const std::uint32_t delta : {0xFFFFFFFFu, 0u, 1u}) loop.exitCounters[n++] = value + delta - loop.exitOffset;
    auto* first = loop.exitCounters.data();
    std::sort(first, first + n);
    loop.exitCounterCount = static_cast<std::size_t>(std::unique(first, first + n) - first);
}

bool exitsAt(const PollLoop& loop, std::uint32_t counter) {
    const std::uint32_t a = counter + loop.exitOffset;
    bool taken = false;
    // These two conditions look at the compared value itself and not at flags, so b plays no part.
    if (loop.exitCondition == Step::kZero || loop.exitCondition == Step::kNonZero)
        taken = (a != 0) == (loop.exitCondition == Step::kNonZero);
    else
        taken = conditionPasses(comparisonFlags(loop.exitOrigin.kind, a, loop.exitOrigin.b), loop.exitCondition);
    return taken != loop.staysWhenTaken;
}

std::uint64_t firstExit(const PollLoop& loop, std::uint32_t counter, std::uint64_t before) {
    if (loop.exitStep < 0) return before;
    if (exitsAt(loop, counter)) return 0;
    // The passes to each critical counter, counted in the counter's direction (a step of +1
    // or -1 is its own inverse); those closer than `before` are tried, nearest first.
    const auto* first = loop.exitCounters.data();
    const auto* last = first + loop.exitCounterCount;
    std::uint64_t found = before;
    // Counting up, the next critical counters lie above, counting down below (both wrap).
    const auto* at = loop.step == 1 ? std::upper_bound(first, last, counter) : std::lower_bound(first, last, counter);
    // Example: counter 10 stepping down, compared with 1 at offset 0, staying while unequal,
    // `before` 100. The nearest critical counter is 2, 8 passes on, and it stays; the next is 1, 9
    // passes on, and it exits, so 9 is returned and passes 0 to 8 stay.
    for (std::size_t tried = 0; tried < loop.exitCounterCount; ++tried) {
        const std::uint32_t critical = loop.step == 1 ? *(at == last ? first : at) : *(at == first ? last - 1 : at - 1);
        // Multiplying by 0xFFFFFFFF negates the difference, so the distance is right in both
        // directions, across the wrap too. Distance 0 is the starting counter, already tested
        // above.
        const std::uint64_t pass = static_cast<std::uint32_t>((critical - counter) * loop.step);
        if (pass >= found) break;  // the rest lie further on
        if (pass > 0 && exitsAt(loop, critical)) return pass;
        if (loop.step == 1)
            at = at == last ? first + 1 : at + 1;
        else
            at = at == first ? last - 1 : at - 1;
    }
    return found;
}

}  // namespace beamdraw::emu::fast_forward
