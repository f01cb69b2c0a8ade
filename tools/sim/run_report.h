// What a simulator run did, for the summary printed at its end and for tests.
#pragma once

#include "device/lamps.h"
#include "emu/link/ir_link.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace beamdraw::sim {

// An image put in the slot while the run went on: reloaded from its file (--reload), or
// loaded by a debugger (`load`).
struct LaterImage {
    std::filesystem::path file;  // empty: the bytes match no ELF file the simulator knows
    std::string buildId;         // the file's GNU build ID (hex), empty if it has none
    std::string slotDigest;      // FNV-1a of the slot's bytes (slot_identity.h), for bytes of no known file
    std::string how;             // "reloaded", "loaded by the debugger"
    std::uint64_t atPicoseconds = 0;  // device time
};

struct RunReport {
    std::filesystem::path image;  // the ELF file the run started with
    std::string buildId;          // its GNU build ID (hex), empty if it has none
    std::vector<LaterImage> laterImages;  // in the order they came (the first ones and the last)
    std::uint64_t laterImagesLeftOut = 0;  // how many came between the first ones and the last
    std::string title;            // from the descriptor
    unsigned starts = 0;          // times the application was started
    unsigned leaves = 0;          // times it returned MENU_LEAVE
    std::string ending;           // why the run ended, for a person
    std::optional<std::string> fault;  // the core's fault report, if the firmware faulted

    std::uint64_t virtualPicoseconds = 0;  // instructions + serviceTime + overheadTime
    std::uint64_t serviceTime = 0;         // charged by the host services
    std::uint64_t overheadTime = 0;        // the host's own work before each call into the image
    std::uint64_t wallPicoseconds = 0;
    std::uint64_t instructions = 0;
    std::uint64_t handlerCalls = 0;

    std::uint64_t commandsSent = 0;   // NULs the sender put on the line
    std::uint64_t commandsDrawn = 0;  // handler calls that took a NUL and made drawing calls
    std::uint64_t pageDropped = 0;    // sent from the live view's page, never on the line: the run ended first
    std::map<std::string, std::uint64_t, std::less<>> hostCalls;  // service name -> calls

    emu::IrLink::Counts link;
    std::uint64_t bytesSent = 0;
    std::uint32_t senderBaud = 0;
    double receiverBaud = 0;
    std::uint32_t brr = 0;
    std::uint32_t pclk2Hz = 0;
    std::optional<emu::IrLink::Mismatch> mismatch;

    device::LampMode green = device::LampMode::Off;
    device::LampMode red = device::LampMode::Off;
    bool ptyRepaced = false;  // the simulator paced the pseudo-terminal's bytes (--repace-pty)
    // Who paces the bytes that reach the line, for the advice on an overrun: a program writing
    // to the pseudo-terminal paces itself (unless re-paced); the script's, the page's and the
    // debugger's sends are paced by --pacing and --pause-after-nul.
    bool ptyWriterPaces = false;
    bool simulatorPaces = true;
    std::optional<std::filesystem::path> png;
    std::optional<std::filesystem::path> trace;
    std::optional<std::filesystem::path> coverage;
    // What went wrong with an output, in words: the picture at the end (or pictures while
    // watching), the trace and the coverage tracefile. The summary never names a file as
    // written that was not.
    std::optional<std::string> pngFailure;
    std::optional<std::string> watchFailure;
    std::optional<std::string> traceFailure;
    std::optional<std::string> coverageFailure;
};

// The receiver's frame survives a bit rate this far below or above the sender's: the
// middle of its stop bit must still fall in the sender's stop bit.
inline constexpr double kSlowestReceiver = 0.95;     // 9.5 / 10
inline constexpr double kFastestReceiver = 9.5 / 9;  // about +5.6 %
// The bit rate the application sets its port up for.
inline constexpr double kPortBaud = 76800;

// "receiver at 38420 baud, sender at 76800: off by -50.0%".
std::string describeMismatch(double receiverBaud, double senderBaud);
// Why bytes were lost or garbled on the link, one line per kind of loss, for a person.
std::vector<std::string> lossReasons(const RunReport& report);
void printSummary(std::ostream& out, const RunReport& report);

}  // namespace beamdraw::sim
