// The idle skip, the simulator's half: how many repeats of an idle handler call the run can
// take at once (emu::CallCycle::repeat) before anything of its own comes due.
//
// Between two handler calls the host looks at the link (a byte due, the script's sender to be
// asked for more), the end of the run (--max-time, the script used up), the presses after a
// number of calls, the clock changes it has scheduled; inside a call, at every host service,
// the scheduled clock changes and, at a button read, the presses. Each gives a moment (or a
// count of calls) before which the repeats must stay; the live inputs (a pseudo-terminal,
// the page, a stop signal) are looked at between two batches of repeats, and with the
// device held to the wall clock a batch ends no later than the clock allows.
#pragma once

#include "emu/machine/machine.h"

#include <cstdint>

namespace beamdraw::sim {

struct QuietBounds {
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};
    std::uint64_t turnsBefore = kNever;     // every host turn between two repeats comes before this
    std::uint64_t servicesBefore = kNever;  // every host service call of a repeat comes before this
    std::uint64_t readsBefore = kNever;     // every button read comes before this (a press)
    unsigned buttonSlot = 0;                // the service that reads the button
    std::uint64_t steps = kNever;           // at most this many host turns between repeats
    std::uint64_t lastReturn = kNever;      // the last repeat returns by this
};

// The most repeats (0 .. repeat.most) that keep within the bounds.
std::uint64_t quietRepeats(const emu::RepeatedCall& repeat, const QuietBounds& bounds);

}  // namespace beamdraw::sim
