// The device on the desk: the Beamdraw image run as TaveloOS runs it, with the remote
// sender on the infrared link, the screen, the button and the lamps.
//
// The host's menu lists the application by its descriptor's title, calls the
// initialisation entry, then the handler entry again and again until it returns
// MENU_LEAVE; with restarts it starts the application again. Virtual time is the
// machine's: instructions at the system clock in force, each host service's cost, and
// the host's own overhead before every handler call.
//
// The constructor checks everything that can be checked before the image runs, so a bad
// input stops the run before any file is made: the image (emu::ImageError), the font
// (device::FontError), the script (command::ScriptError), the output folders (device::PngError,
// TraceError), the pseudo-terminal (PtyError) and the live view's address (web::ServeError).
#pragma once

#include "page_twin.h"
#include "run_report.h"
#include "sim_config.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace beamdraw::device {
class Display;
}
namespace beamdraw::emu {
class Machine;
}

namespace beamdraw::sim {

class Simulator {
public:
    // Progress lines ("menu: Beamdraw", "pty: /dev/pts/7", echoed commands) go to out.
    Simulator(SimConfig config, std::ostream& out);
    // The twin of a real device (beamdraw-send serve): config.serve must be set. The stop
    // signals are then the caller's to watch; it ends the run with requestStop().
    Simulator(SimConfig config, std::ostream& out, PageTwin twin);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Runs to the end. A firmware fault ends the run and is reported in RunReport::fault.
    RunReport run();
    // Writes the picture and puts the trace in place, after run(), a fault included (they
    // show the run up to it). Each is written whatever became of the other; what failed
    // goes into the report (pngFailure, watchFailure, traceFailure).
    void writeOutputs(RunReport& report);
    // With --serve, after the run and its summary: keeps the page up, showing how the run
    // ended, until SIGINT or SIGTERM, where the run has no end of its own (no script, no
    // --max-time) or --stay asks for it; at once when a signal ended the run.
    void holdPage();
    // Ends the run soon (within milliseconds, from any thread), as a stop signal does;
    // `reason` is how the summary says it ended.
    void requestStop(std::string reason);

    const device::Display& display() const;
    emu::Machine& machine();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace beamdraw::sim
