// What the live view shows of a running device, as the simulator hands it over between
// two handler calls, and what the page asks of the device in return.
//
// The simulator thread fills a snapshot at a quiet moment (no call into the image is
// under way), so every figure in it belongs to the same instant of device time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace beamdraw::web {

inline constexpr unsigned kScreenWidth = 128;
inline constexpr unsigned kScreenHeight = 128;
// RGB 5-6-5, row 0 the top row of the picture (y 127), as the device's display holds it.
using ScreenPixels = std::array<std::uint16_t, kScreenWidth * kScreenHeight>;

// Waiting: the run has not begun (--wait-for-page); Halted: a debugger holds the CPU (the
// device stands still until it lets go); Ended: the run is over.
enum class RunPhase { Waiting, Running, Halted, Ended };

struct LinkFigures {
    std::uint64_t bytesSent = 0;
    std::uint64_t taken = 0;     // read by the firmware
    std::uint64_t lost = 0;      // overrun + receiver off
    std::uint64_t garbled = 0;   // taken or lost, but not the byte that was sent
    std::vector<std::string> why;  // one line per kind of loss, for a person
};

struct LiveSnapshot {
    std::uint64_t sequence = 0;  // set by the exchange: 1, 2, 3 ... in publishing order

    RunPhase phase = RunPhase::Waiting;
    std::string title;                  // the descriptor's title, once known
    std::string ending;                 // why the run ended, once it has
    std::optional<std::string> fault;   // the fault report, when the firmware faulted
    bool left = false;                  // ended: the application left (MENU_LEAVE) as the run ended
    std::string halt;                   // halted: how ("waiting for a debugger to attach", ...)
    std::string buildId;                // the image's, as the summary names it

    ScreenPixels screen{};
    std::uint64_t screenVersion = 0;       // changes whenever the screen does
    std::int64_t screenChangedAtUnixUs = 0;  // wall clock (UTC, microseconds) at the end of
                                             // the handler call that last changed it

    std::string greenLamp = "off", redLamp = "off";  // off, on, blink-slow, blink-fast

    std::uint64_t devicePicoseconds = 0;
    std::uint64_t wallPicoseconds = 0;
    std::uint64_t handlerCalls = 0;
    std::uint64_t commandsSent = 0;
    std::uint64_t commandsDrawn = 0;
    std::uint64_t commandsWaiting = 0;  // from the page, not yet on the line (set by the exchange)
    std::uint64_t droppedSends = 0;     // from the page, never sent: the run ended first (the exchange)
    LinkFigures link;

    struct Call {
        std::string trace;  // the trace line (a JSON object)
        std::string shown;  // as the sender's check writes it: colours by name, texts as text
    };
    std::vector<Call> lastCalls;  // oldest first
};

}  // namespace beamdraw::web
