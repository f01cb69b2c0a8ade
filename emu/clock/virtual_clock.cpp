#include "emu/clock/virtual_clock.h"

#include <stdexcept>

namespace beamdraw::emu {

VirtualClock::VirtualClock(const InstructionCounter& instructions, std::uint32_t hz)
    : instructions_(instructions), hz_(hz), retuneInstruction_(instructions.total()) {
    if (hz == 0) throw std::invalid_argument("virtual clock: a system clock of 0 Hz cannot run instructions");
}

std::uint64_t VirtualClock::sinceRetune() const {
    __extension__ using Wide = unsigned __int128;  // instructions x 10^12 exceeds 64 bits
    const Wide cycles = instructions_.total() - retuneInstruction_;
    return static_cast<std::uint64_t>(cycles * kPicosecondsPerSecond / hz_);
}

std::uint64_t VirtualClock::now() const { return base_ + sinceRetune(); }

std::uint64_t VirtualClock::Frozen::at(std::uint64_t hostTime, std::uint64_t instructions) const {
    __extension__ using Wide = unsigned __int128;
    const Wide cycles = instructions - retuneInstruction;
    return base + hostTime + static_cast<std::uint64_t>(cycles * kPicosecondsPerSecond / hz);
}

void VirtualClock::retune(std::uint32_t hz) {
    if (hz == 0) throw std::invalid_argument("virtual clock: a system clock of 0 Hz cannot run instructions");
    if (hz == hz_) return;
    base_ += sinceRetune();
    retuneInstruction_ = instructions_.total();
    hz_ = hz;
    ++epoch_;
}

std::uint64_t VirtualClock::instructionsAt(std::uint64_t picoseconds) const {
    // The count found last is the least at which now() reaches the moment; while the count is
    // below it, now() is short of the moment, and the answer stands.
    if (picoseconds == askedPicoseconds_ && epoch_ == askedEpoch_ && instructions_.total() < askedAt_) return askedAt_;
    if (picoseconds <= now()) return instructions_.total();
    // The least count c with base + floor((c - retune) * 10^12 / hz) >= picoseconds.
    __extension__ using Wide = unsigned __int128;
    const Wide cycles = (Wide{picoseconds - base_} * hz_ + kPicosecondsPerSecond - 1) / kPicosecondsPerSecond;
    const Wide at = cycles + retuneInstruction_;
    const std::uint64_t found = at >= kNever ? kNever : static_cast<std::uint64_t>(at);
    askedPicoseconds_ = picoseconds;
    askedAt_ = found;
    askedEpoch_ = epoch_;
    return found;
}

}  // namespace beamdraw::emu
