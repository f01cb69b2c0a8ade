// Starting the application again as TaveloOS starts it: the initialisation entry called
// afresh (the image's start-up copies its data image and zeroes its RAM), then the handler
// again and again. The screen, the lamps and the link stay as they are, as when the
// application leaves and is started again from the menu; a press that has come is used up.
//
//   AfterLeave  the button is pushed: the application makes its leave sequence and returns
//               MENU_LEAVE, and the host starts it again at once (the run does not end there).
//   AtOnce      the application is dropped where it stands, in the middle of a call if need
//               be, and the host starts it when the CPU next runs: at once between two calls;
//               when a debugger resumes the CPU if it holds it (a breakpoint in the start-up
//               stops there).
//   Halted      as AtOnce, and a debugger that holds the CPU finds it halted before the first
//               instruction of the initialisation entry (without a debugger: AtOnce).
//
// The simulator implements it. Its callers (the monitor commands, --reload, the live page's
// Restart and Reset buttons) run on the simulator's thread: between two handler calls, or
// while a debugger holds the CPU.
#pragma once

#include <string>

namespace beamdraw::sim {

enum class RestartKind { AfterLeave, AtOnce, Halted };

class ApplicationRestarter {
public:
    virtual ~ApplicationRestarter() = default;
    // Says what happens, for a person ("the application starts again when the CPU runs on").
    virtual std::string restartApplication(RestartKind kind) = 0;
};

}  // namespace beamdraw::sim
