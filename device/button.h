// The device's push-button: a script of presses plus a live state for interactive runs.
//
// Host_ReadButton returns a BUTTON_state in its low byte (read signed by the firmware):
//   BUTTON_UNDEF -1, BUTTON_RELEASED 0, BUTTON_PUSHED 1, BUTTON_PUSHED_FORMAIN 2,
//   BUTTON_CLICK 3, BUTTON_DBLCLICK 4.
// This model reports only BUTTON_PUSHED (while the button is down) and BUTTON_RELEASED
// (otherwise). The other states are the host menu's own gestures (a press meant for the
// menu, clicks), which nothing running an application produces here.
//
// A scripted press is either
// - "after N handler calls": down from the start of handler call N + 1 (N = 0: the first
//   call), held for the given number of handler calls, or
// - "at virtual time T": down from T (picoseconds), held for the given time.
// By default a press is held to the end of the run, so the firmware cannot miss it. The
// live state (a key held in an interactive run) is down whenever it is set.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace beamdraw::device {

enum class ButtonState : std::int8_t {
    Undefined = -1,
    Released = 0,
    Pushed = 1,
    PushedForMain = 2,
    Click = 3,
    DoubleClick = 4,
};

struct ButtonPress {
    enum class Trigger { AfterHandlerCalls, AtTime };
    static constexpr std::uint64_t kHeldToTheEnd = std::numeric_limits<std::uint64_t>::max();

    Trigger trigger = Trigger::AfterHandlerCalls;
    std::uint64_t at = 0;                   // handler calls, or picoseconds
    std::uint64_t hold = kHeldToTheEnd;     // in the trigger's unit; 0 is refused
};

class Button {
public:
    // Throws std::invalid_argument for a press held for 0.
    void addPress(const ButtonPress& press);
    void setLive(bool down) { live_ = down; }

    // The simulator's lifecycle says when the firmware's handler entry is about to run.
    void handlerCallBegins(std::uint64_t calls = 1) { handlerCalls_ += calls; }
    // Whether presses are scripted on the button itself (their moments depend on the calls).
    bool scripted() const { return !presses_.empty(); }
    std::uint64_t handlerCalls() const { return handlerCalls_; }

    ButtonState read(std::uint64_t nowPicoseconds) const;

private:
    bool scriptedDown(const ButtonPress& press, std::uint64_t nowPicoseconds) const;

    std::vector<ButtonPress> presses_;
    std::uint64_t handlerCalls_ = 0;
    bool live_ = false;
};

}  // namespace beamdraw::device
