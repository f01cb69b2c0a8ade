/*
 * Turns the figures of a finished run into text for the user. printSummary() writes the whole
 * report from one RunReport and changes nothing in it; linkLine() supplies the comparison of the
 * two baud rates and lossReasons() the explanations for lost bytes. describeMismatch() words a
 * pair of rates, and offBy() gives the percentage wherever one is shown, so the link line and the
 * reasons round alike.
 */
#include "run_report.h"

#include "common/build_id.h"

#include "common/duration.h"

#include <cstdio>

namespace beamdraw::sim {
namespace {

// The pattern must take exactly one double. Text beyond 63 characters is cut off by snprintf, not
// written past the buffer.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

const char* lampText(device::LampMode mode) {
    switch (mode) {
    case device::LampMode::Off: return "off";
    case device::LampMode::On: return "on";
    case device::LampMode::BlinkSlow: return "blinking slowly";
    case device::LampMode::BlinkFast: return "blinking fast";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that checks enumerators can point out a new mode without a text here.
    return "?";
}

// Positive when the receiver runs faster than the sender: 80000 against 76800 gives +4.2%.
std::string offBy(double receiverBaud, double senderBaud) {
    return format("%+.1f%%", (receiverBaud / senderBaud - 1) * 100);
}

std::string linkLine(const RunReport& r) {
    std::string line = "sender " + std::to_string(r.senderBaud) + " baud, receiver ";
    // A receiver that is not set up has no rate to compare, so the line ends before the ratio is
    // formed.
    if (r.receiverBaud <= 0) return line + "not set up (BRR 0)";
    char brr[16];
    std::snprintf(brr, sizeof brr, "0x%X", r.brr);
    line += format("%.0f", r.receiverBaud) + " baud (BRR " + brr + " at PCLK2 " + format("%g", r.pclk2Hz / 1e6) +
            " MHz), off by " + offBy(r.receiverBaud, r.senderBaud);
    const double ratio = r.receiverBaud / r.senderBaud;
    // The lower bound itself is out and the upper one is in. lossReasons() uses the same bounds,
    // but measures against the port's rate, not the sender's.
    line += ratio > kSlowestReceiver && ratio <= kFastestReceiver ? ": within what a frame tolerates"
                                                                  : ": beyond what a frame tolerates (-5% .. +5.5%)";
    return line;
}

}  // namespace

std::string describeMismatch(double receiverBaud, double senderBaud) {
    return "receiver at " + format("%.0f", receiverBaud) + " baud, sender at " + format("%.0f", senderBaud) +
           ": off by " + offBy(receiverBaud, senderBaud);
}

// Gives at most one reason for each kind of loss, in the order overrun, garbled, receiver off; the
// list is empty when nothing was lost.
std::vector<std::string> lossReasons(const RunReport& r) {
    std::vector<std::string> reasons;
    const emu::IrLink::Counts& link = r.link;
    if (link.overruns > 0) {
        std::string helps;
        if (r.ptyWriterPaces)
            helps = "the program writing to the pseudo-terminal, as beamdraw-send does, or --repace-pty, which the "
                    "device does not do";
        // With both senders in play the advice for the terminal's program comes first, and this
        // names whom the options after it are for. With only the simulator pacing, the options
        // stand alone.
        if (r.ptyWriterPaces && r.simulatorPaces) helps += "; the script's sender: ";
        if (r.simulatorPaces) helps += "--pacing auto, the default, or a longer --pause-after-nul / @pause-after-nul";
        reasons.push_back("overrun: " + std::to_string(link.overruns) +
                          " bytes arrived while one still waited in the receiver (the application draws between "
                          "commands and does not read then): let the sender pause after each NUL (" +
                          helps + ")");
    }
    // Without a recorded mismatch there are no rates to explain the garbling, so no reason is
    // given; the count still stands in the summary's bytes line.
    if (link.garbled > 0 && r.mismatch) {
        // Comparing the receiver with the port's nominal rate, not with the sender, shows which
        // side is off. A receiver at half the port's rate gives 0.5 and the divisor is named; one
        // at the port's rate gives 1, so the sender is named.
        const double ratio = r.mismatch->receiverBaud / kPortBaud;
        const bool receiverOff = !(ratio > kSlowestReceiver && ratio <= kFastestReceiver);
        reasons.push_back("garbled: " + describeMismatch(r.mismatch->receiverBaud, r.mismatch->senderBaud) + "; " +
                          std::to_string(link.garbled) + " bytes garbled (" + std::to_string(link.framingErrors) +
                          " with a bad stop bit): " +
                          (receiverOff ? "the divisor (BRR) was computed for another clock than the one in force"
                                       : "the sender does not send at the port's 76800 baud"));
    }
    if (link.receiverOff > 0)
        reasons.push_back("receiver off: " + std::to_string(link.receiverOff) +
                          " bytes arrived while the application's receiver was off (before its set-up or after "
                          "it left)");
    return reasons;
}

void printSummary(std::ostream& out, const RunReport& r) {
    const auto& link = r.link;
    out << "summary:\n";
    out << "  ended: " << r.ending << "\n";
    out << "  image: " << r.image.string() << ", " << describeBuildId(r.buildId) << "\n";
    for (const LaterImage& later : r.laterImages) {
        // The entries left out belong just before the last one kept, so that line comes first.
        // With three entries and four left out, the report shows two images, "4 more", then the
        // third. Comparing addresses finds the last entry because the loop goes by reference.
        if (r.laterImagesLeftOut > 0 && &later == &r.laterImages.back())
            out << "  then: " << r.laterImagesLeftOut << " more, left out here\n";
        out << "  then: ";
        if (later.file.empty())
            out << "bytes that match no image file (slot digest " << later.slotDigest << ")";
        else
            out << later.file.string() << ", " << describeBuildId(later.buildId);
        out << ", " << later.how << " at " << formatDuration(later.atPicoseconds) << " device time\n";
    }
    out << "  application: " << r.title << ", started " << r.starts << (r.starts == 1 ? " time" : " times") << ", left "
        << r.leaves << ", " << r.handlerCalls << " handler calls\n";
    out << "  commands: " << r.commandsSent << " sent, " << link.nulsTaken << " received (NULs taken), "
        << r.commandsDrawn << " drawn (handler calls with drawing calls)\n";
    if (r.pageDropped > 0)
        out << "  page: " << r.pageDropped << " commands from the page never sent (the run ended first)\n";
    out << "  host calls:";
    if (r.hostCalls.empty()) out << " none";
    bool first = true;
    // The first entry follows the colon after a space, later ones after a comma.
    for (const auto& [service, count] : r.hostCalls) {
        out << (first ? " " : ", ") << service << " " << count;
        first = false;
    }
    out << "\n";
    out << "  link: " << linkLine(r) << "\n";
    out << "  bytes: " << r.bytesSent << " sent, " << link.taken << " taken by the firmware, " << link.overruns
        << " lost to overrun, " << link.garbled << " garbled, " << link.receiverOff
        << " lost while the receiver was off\n";
    for (const std::string& why : lossReasons(r)) out << "  " << why << "\n";
    if (r.ptyRepaced)
        out << "  pty: re-paced by the simulator (--repace-pty): it added the drawing pause behind each NUL from the "
               "terminal, which the device does not do\n";
    // A wall time of zero gives 0 instead of a division by zero. The cast keeps the fraction: 3 s
    // of device time in 2 s of wall time prints 1.50.
    const double ratio = r.wallPicoseconds == 0 ? 0 : static_cast<double>(r.virtualPicoseconds) / r.wallPicoseconds;
    const std::uint64_t hostTime = r.serviceTime + r.overheadTime;
    out << "  time: " << formatDuration(r.virtualPicoseconds) << " device, " << formatDuration(r.wallPicoseconds)
        << " wall (device/wall " << format("%.2f", ratio) << "); device time = instructions "
        << formatDuration(r.virtualPicoseconds > hostTime ? r.virtualPicoseconds - hostTime : 0)
        << " + host services " << formatDuration(r.serviceTime) << " + host overhead "
        << formatDuration(r.overheadTime) << "\n";
    out << "  lamps: green " << lampText(r.green) << ", red " << lampText(r.red) << "\n";
    out << "  instructions: " << r.instructions << "\n";
    if (r.png) {
        out << "  picture: " << r.png->string();
        // A failed write at the end outranks a failure while watching: the latter is mentioned
        // only when the final picture was written.
        if (r.pngFailure) out << " NOT written: " << *r.pngFailure;
        else if (r.watchFailure) out << " (written at the end; " << *r.watchFailure << ")";
        out << "\n";
    }
    if (r.trace) {
        out << "  trace: " << r.trace->string();
        if (r.traceFailure) out << " NOT written: " << *r.traceFailure;
        out << "\n";
    }
    if (r.coverage) {
        out << "  coverage: " << r.coverage->string();
        if (r.coverageFailure) out << " NOT written: " << *r.coverageFailure;
        out << "\n";
    }
}

}  // namespace beamdraw::sim
