// The device the byte-stream fuzzer drives: the real image with a recording host, started as
// TaveloOS starts it, and a receiver fed by the input's bytes, paced in polls. Lean on purpose:
// nothing watches the register accesses (an observed bus costs every status poll a detour);
// every handler call is checked as it returns, and all of an input's calls run in one start
// of the CPU, the host's cycle taking the calls that repeat exactly at once (idle skip).
//
// An input: its first byte sets
// - bits 0-1: the gap, 0..3 empty polls before each byte;
// - bit 2: the button pushed once the bytes are taken (the leave sequence, checked call for
//   call);
// - bits 3-5: the clock in force when the application sets up its port: 0 the speed it asks
//   for, 1..5 another speed of the host's table (as when the host switches by itself), 6 the
//   clock TaveloOS starts it on (as when the request takes effect late), 7 a clock no speed
//   of the table sets, the PLL fed by HSI/2 (x9, 36 MHz): the one way of the register
//   layer's clock reading the table leaves out;
// - bits 6-7: bit 7 alone, every 0xFF of the stream a pause instead of a byte: the sender
//   stops long enough for the receive wait to give up (800001 empty polls, tens of
//   milliseconds at 72 MHz) before it sends the byte behind it; otherwise the stream as it
//   is, but for
// - bits 3-7 all set (0xF8 and up): the stream's first command stretched to 1,200 bytes,
//   its text repeated, the copies after the first back to back (a short input makes a
//   command longer than gCommand holds), at the speed the application asks for (not 7's
//   clock). One first
//   byte in 32 and not one in 4: a stretched command costs the image ten times an input's
//   usual work (1,200 bytes taken, then searched for every keyword), and its paths are few.
// The other bytes are the stream, a NUL added at its end if it has none. A pause costs little:
// the core accounts the empty polls of a wait at once (poll fast-forward), and so the idle
// handler calls of a pause between two commands (idle skip).
//
// One device serves every start-up (the clock at set-up): each start-up's entry runs once, at
// its first input, from the state before any entry, and the device is taken back to the
// state right after it (a snapshot) for every input of that start-up; the entry's blocks,
// which ran once, are told again to each input's observer, so that it sees what it would see
// on a device made for the input alone (Devices::Fresh, which the suite holds the snapshots to).
#pragma once

#include "emu/hooks/block_observer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace beamdraw::fuzz {

struct StreamVerdict {
    std::string finding;  // empty: everything the image did was plausible
    std::uint64_t handlerCalls = 0;
    // Where the device stood at the end: instructions executed since power-on and device
    // time (picoseconds), which a restored device must share with a fresh one.
    std::uint64_t executed = 0;
    std::uint64_t picoseconds = 0;
    bool operator==(const StreamVerdict&) const = default;
};

class StreamHarness {
public:
    enum class Devices {
        Restored,  // one device, taken back to the input's start-up for every input
        Fresh,     // a new device for every input
    };
    // The clocks at set-up bits 3-5 of the first byte tell apart.
    static constexpr std::size_t kStartUps = 8;

    explicit StreamHarness(Devices devices = Devices::Restored);
    ~StreamHarness();
    StreamHarness(const StreamHarness&) = delete;
    StreamHarness& operator=(const StreamHarness&) = delete;

    // Runs one input; `blocks` (null: none) sees every block of the image that runs for it,
    // the entry's first. A fault of the core or an implausible handler or host call is a
    // finding. An empty input runs nothing.
    StreamVerdict run(std::span<const std::uint8_t> input, emu::BlockObserver* blocks);

private:
    class Device;
    struct Kept;

    Devices devices_;
    std::unique_ptr<Kept> kept_;
};

}  // namespace beamdraw::fuzz
