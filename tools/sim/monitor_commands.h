// The `monitor` commands a GDB client may give the simulator, for what only the simulator
// has: the button, the remote sender, the screen, the device's time and the host-call trace.
//
//   press            push the button (held until the application leaves)
//   send TEXT        send TEXT and a NUL over the link, paced as the sender paces bytes
//                    (escapes as in a script: \n \t \r \\ \0 \xHH)
//   screen FILE.png  write the screen as it is now (never over the run's inputs and outputs)
//   time             device time and instructions executed
//   trace on|off     show each host call on the client's console
//   help             this list
//
// Each returns the text the client shows; a bad command says what is wrong and never stops
// the run.
#pragma once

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

struct MonitorActions {
    std::function<void()> press;
    std::function<void(std::uint8_t)> send;  // one byte onto the link, now
    std::function<void(bool)> trace;
};

class MonitorCommands {
public:
    // `screen` never replaces what `guard` protects (the run's inputs and outputs); the
    // guard must outlive the commands.
    MonitorCommands(MonitorActions actions, const device::Display& display, unsigned scale, emu::Machine& machine,
                    const ProtectedFiles& guard);
    std::string run(std::string_view command);

private:
    MonitorActions actions_;
    const device::Display& display_;
    unsigned scale_;
    emu::Machine& machine_;
    const ProtectedFiles& guard_;
};

}  // namespace beamdraw::sim
