// The device's time: instructions run at the system clock in force (one instruction taken
// as one cycle), plus time the host adds for its own work (a service call's cost).
//
// Kept in whole picoseconds (a u64 lasts 213 days). Instruction time is computed exactly
// from the instructions since the last change of clock speed, so it does not drift: at most
// one picosecond is dropped per change of speed.
#pragma once

#include "emu/instruction_counter.h"

#include <cstdint>

namespace beamdraw::emu {

class VirtualClock {
public:
    static constexpr std::uint64_t kPicosecondsPerSecond = 1'000'000'000'000;

    VirtualClock(const InstructionCounter& instructions, std::uint32_t hz);

    std::uint64_t now() const;
    void advance(std::uint64_t picoseconds) { base_ += picoseconds; }
    // The system clock changed: instructions from now on run at hz.
    void retune(std::uint32_t hz);
    std::uint32_t hz() const { return hz_; }

private:
    std::uint64_t sinceRetune() const;

    const InstructionCounter& instructions_;
    std::uint32_t hz_;
    std::uint64_t base_ = 0;             // picoseconds up to the last retune, host time included
    std::uint64_t retuneInstruction_ = 0;  // instruction count at the last retune
};

}  // namespace beamdraw::emu
