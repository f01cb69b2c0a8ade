// Everything a simulator run is told: the image, the input, the device's timing and what
// to write. The command line fills it (command_line.h); tests fill it directly.
#pragma once

#include "command/pacing.h"
#include "device/service_costs.h"
#include "common/duration.h"
#include "common/kit_files.h"
#include "common/listen_address.h"
#include "gdb/gdb_server.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace beamdraw::sim {

// The host changes the processor speed by itself at a moment of virtual time.
struct SpeedChange {
    std::uint64_t atPicoseconds = 0;
    std::uint32_t speed = 0;  // eSpeed 1..5
};

struct SimConfig {
    std::filesystem::path elf;
    std::optional<std::filesystem::path> script;  // "-" is standard input
    bool pty = false;                             // a pseudo-terminal is a second, live sender
    bool ptyLines = false;                        // a line end from it stands for the NUL
    // The simulator adds the drawing pause behind each NUL from the pseudo-terminal, as the
    // script's sender pauses; off, its bytes enter the line as they arrive (as the device sees them).
    bool repacePty = false;
    std::optional<std::filesystem::path> ptyLink;  // a symbolic link to the terminal, for the run
    bool quiet = false;                            // no menu line and no summary
    bool realtime = false;                        // pace virtual time to the wall clock (implied by pty, serve)
    // Every instruction on the CPU: no status poll loop fast-forwarded, no idle call repeated
    // at once (both exact, proved so by running the same runs both ways).
    bool exact = false;
    bool echo = false;                            // print each command as the firmware takes it
    std::optional<ListenAddress> serve;      // the live view's page is served here
    bool waitForPage = false;                     // the run starts once a page watches
    bool stay = false;                            // the page stays up after a run with an end of its own

    unsigned restarts = 0;
    std::uint64_t maxTime = 600 * kSecond;  // 0: no limit
    std::uint64_t callLimit = 10 * kSecond;  // one call into the image longer than this is a fault
    std::uint64_t handlerOverhead = device::kDefaultHandlerOverhead;  // the host's own work between handler calls
    device::ServiceCosts costs;

    std::uint32_t baud = 76800;                // the sender's bit rate
    // Behind each NUL the script's sender pauses as beamdraw-send does, as long as the
    // command keeps the application drawing (command/pacing.h with `costs`), unless
    // pacing is off or a fixed pause is given (0: back to back).
    bool pacing = true;
    std::optional<std::uint64_t> pauseAfterNul;
    std::uint64_t paceSlack = command::PaceSettings{}.slack;  // on top of each paced pause
    bool allowLoss = false;                    // bytes lost on the link still end the run with 0
    std::uint64_t speedDelay = 0;              // a requested clock takes effect this much later
    std::vector<SpeedChange> speedChanges;

    // Button presses besides the script's @press: at moments of virtual time, and after a
    // number of handler calls (counted over the whole run, restarts included).
    std::vector<std::uint64_t> pressTimes;
    std::vector<std::uint64_t> pressAfterCalls;

    // The kit ships the console font it draws with (Lat15-VGA8 of Debian's console-setup-linux).
    std::filesystem::path font = kitDataFile("Lat15-VGA8.psf.gz");
    std::optional<std::filesystem::path> png;
    unsigned scale = 1;
    bool watch = false;
    std::uint64_t watchInterval = 200 * kMillisecond;  // wall time between two pictures while watching
    std::optional<std::filesystem::path> trace;
    bool traceIdleButton = true;  // false: leave out button reads that found it released
    std::optional<std::filesystem::path> coverage;  // an lcov tracefile the run's coverage is added to

    // A GDB client debugs the run (halted before the first instruction until it attaches).
    std::optional<ListenAddress> gdb;
    // A new complete image written over `elf` is started as TaveloOS would start it.
    bool reload = false;
};

}  // namespace beamdraw::sim
