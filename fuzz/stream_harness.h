// The device the byte-stream fuzzer drives: the real image on a fresh machine with a
// recording host, started as TaveloOS starts it, and a receiver fed by the input's bytes,
// paced in polls. Lean on purpose: nothing watches the register accesses (an observed bus
// costs every status poll a detour), and every handler call is checked as it returns.
//
// An input: its first byte sets the gap (bits 0-1: 0..3 empty polls before each byte),
// whether the button is pushed once the bytes are taken (bit 2: the leave sequence), and the
// clock in force when the application sets up its port (bits 3-5: 0 and 7 the speed it asks
// for, 1..5 another speed of the host's table, as when the host switches by itself, 6 the
// clock TaveloOS starts it on, as when the request takes effect late), and whether the
// stream's first command is stretched to 1,200 bytes, its text repeated (bits 6 and 7 both
// set: a short input makes a command longer than gCommand holds); the other bytes are the
// stream, a NUL added at its end if it has none.
//
// The one input of the device the harness cannot give cheaply is a pause long enough for the
// receive wait to give up: 800001 empty polls, tens of milliseconds emulated per pause.
#pragma once

#include "emu/hooks/block_observer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace beamdraw::fuzz {

struct StreamVerdict {
    std::string finding;  // empty: everything the image did was plausible
    unsigned handlerCalls = 0;
};

// Runs one input on a new machine whose blocks `blocks` observes (null: none). A fault of the
// core or an implausible handler or host call is a finding.
StreamVerdict runStream(const std::uint8_t* data, std::size_t size, emu::BlockObserver* blocks);

}  // namespace beamdraw::fuzz
