// The device's time: instructions run at the system clock in force (one instruction taken
// as one cycle), plus time the host adds for its own work (a service call's cost).
//
// Kept in whole picoseconds (a u64 lasts 213 days). Instruction time is computed exactly
// from the instructions since the last change of clock speed, so it does not drift: at most
// one picosecond is dropped per change of speed.
#pragma once

#include "emu/clock/instruction_counter.h"

#include <algorithm>
#include <cstdint>

namespace beamdraw::emu {

class VirtualClock {
public:
    static constexpr std::uint64_t kPicosecondsPerSecond = 1'000'000'000'000;

    VirtualClock(const InstructionCounter& instructions, std::uint32_t hz);

    std::uint64_t now() const;
    void advance(std::uint64_t picoseconds) {
        base_ += picoseconds;
        hostTime_ += picoseconds;
        ++epoch_;
    }
    // All the time the host added so far.
    std::uint64_t hostTime() const { return hostTime_; }

    // The clock as it stands, to tell times ahead of it: what now() will say once the host has
    // added `hostTime` more and the instruction count is `instructions`, at the speed in force.
    struct Frozen {
        std::uint64_t base = 0, retuneInstruction = 0;
        std::uint32_t hz = 1;
        std::uint64_t at(std::uint64_t hostTime, std::uint64_t instructions) const;
    };
    Frozen frozen() const { return {base_, retuneInstruction_, hz_}; }

    // For a machine's snapshot (with the instruction count beside it).
    struct State {
        std::uint32_t hz = 0;
        std::uint64_t base = 0, retuneInstruction = 0, epoch = 0, hostTime = 0;
    };
    State state() const { return {hz_, base_, retuneInstruction_, epoch_, hostTime_}; }
    void restore(const State& state) {
        hz_ = state.hz;
        base_ = state.base;
        retuneInstruction_ = state.retuneInstruction;
        hostTime_ = state.hostTime;
        // What was computed from the clock since holds no more: an epoch never seen before
        // (the snapshot's plus one may be one already seen after it).
        epoch_ = std::max(epoch_, state.epoch) + 1;
    }
    // Changes whenever the relation between instruction count and time does (time added,
    // a new clock speed): a value computed by instructionsAt() holds while it stays the same.
    std::uint64_t epoch() const { return epoch_; }
    // The instruction count at which now() reaches the given time, if nothing but
    // instructions pass meanwhile (kNever if never within 64 bits; the count now if past).
    // Lets a caller compare counts on a hot path instead of computing the time.
    std::uint64_t instructionsAt(std::uint64_t picoseconds) const;
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};
    // The system clock changed: instructions from now on run at hz.
    void retune(std::uint32_t hz);
    std::uint32_t hz() const { return hz_; }

private:
    std::uint64_t sinceRetune() const;

    const InstructionCounter& instructions_;
    // The last instructionsAt() beyond now, while the epoch holds: the link and the poll
    // fast-forward ask for the same moment (the next byte's) again and again.
    mutable std::uint64_t askedPicoseconds_ = 0, askedAt_ = 0, askedEpoch_ = ~std::uint64_t{0};
    std::uint32_t hz_;
    std::uint64_t base_ = 0;             // picoseconds up to the last retune, host time included
    std::uint64_t retuneInstruction_ = 0;  // instruction count at the last retune
    std::uint64_t epoch_ = 0;
    std::uint64_t hostTime_ = 0;
};

}  // namespace beamdraw::emu
