// The `monitor` commands a GDB client may give the simulator, for what only the simulator
// has: the button, the remote sender, the screen, the device's time and the host-call trace.
//
//   press            push the button (held until the application leaves)
//   send TEXT        send TEXT and a NUL over the link, paced as the sender paces bytes
//                    (escapes as in a script: \n \t \r \\ \0 \xHH); before the
//                    application is up they wait for it, as the remote sender does
//   screen FILE.png  write the screen as it is now (never over the run's inputs and outputs)
//   time             device time and instructions executed
//   trace on|off     show each host call on the client's console
//   reset            start the application again as TaveloOS does, when the CPU runs on
//   reset halt       the same, halted before the first instruction of its entry
//   help             this list
//
// Each returns the text the client shows; a bad command says what is wrong and never stops
// the run.
#pragma once

#include "application_restart.h"

#include "gdb/target.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace beamdraw {
class ProtectedFiles;
}
namespace beamdraw::device {
class Display;
}
namespace beamdraw::emu {
class Machine;
}

namespace beamdraw::sim {

// The most a debugger may queue on the link (in the line's time) while it holds the device:
// each command is a round trip of the client's, but a client that sends on and on never
// lets the device take them.
inline constexpr unsigned kMaxQueuedSeconds = 10;

// What became of the bytes of a `monitor send`.
enum class SendOutcome {
    OnTheLink,               // queued on the link now
    WaitsForTheApplication,  // sent once its initialisation has returned
    TooMuchWaiting,          // refused: the link has this much queued already
};

struct MonitorActions {
    std::function<void()> press;
    // A command's bytes (its NUL included) onto the link.
    std::function<SendOutcome(std::string_view)> send;
    std::function<void(bool)> trace;
    ApplicationRestarter* restarter = nullptr;
};

class MonitorCommands {
public:
    // `screen` never replaces what `guard` protects (the run's inputs and outputs); the
    // guard must outlive the commands.
    MonitorCommands(MonitorActions actions, const device::Display& display, unsigned scale, emu::Machine& machine,
                    const ProtectedFiles& guard);
    gdb::MonitorResult run(std::string_view command);

private:
    std::string text(std::string_view verb, std::string_view rest, std::string_view command);

    MonitorActions actions_;
    const device::Display& display_;
    unsigned scale_;
    emu::Machine& machine_;
    const ProtectedFiles& guard_;
};

}  // namespace beamdraw::sim
