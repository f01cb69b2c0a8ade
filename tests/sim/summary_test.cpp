// The summary's verdict on the link and its "why" sentences, word for word at the
// boundaries. The receiver reads a frame's stop bit in the middle of its own tenth bit
// time, 9.5 of its bits after the start edge; that must fall inside the sender's stop bit,
// 9 to 10 of the sender's bits: 9 Ts <= 9.5 Tr < 10 Ts, so the receiver's rate over the
// sender's lies in (0.95, 9.5 / 9]: (72960, 81066.67] baud against 76800.
#include "run_report.h"
#include "sim_rig.h"
#include "slot_identity.h"
#include "slot_images.h"

#include "emu/machine/machine.h"

#include <gtest/gtest.h>

#include <sstream>

namespace beamdraw::sim::test {
namespace {

// Prints the report to a string, so that a test can search the text a user would see.
std::string summaryOf(const RunReport& report) {
    std::ostringstream out;
    printSummary(out, report);
    return out.str();
}

struct VerdictCase {
    const char* name;
    // Kept as a double because the fast bound, 81066.67, is not a whole number.
    double receiverBaud;
    const char* line;  // the summary's link line, whole
};

class LinkVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(LinkVerdict, SaysWhetherAFrameSurvivesTheRates) {
    RunReport report;
    report.senderBaud = 76800;
    report.receiverBaud = GetParam().receiverBaud;
    // 0x3A9 is 937, and 72 MHz / 937 is about 76841 baud, the rate of the first case. The other
    // cases change only receiverBaud, so their lines still show this divisor.
    report.brr = 0x3A9;
    report.pclk2Hz = 72'000'000;
    // The newlines at both ends make this a match of the whole line: a verdict with the tolerance
    // range added after it does not pass for one without.
    EXPECT_NE(summaryOf(report).find(std::string("\n  link: ") + GetParam().line + "\n"), std::string::npos)
        << summaryOf(report);
}

// The verdict has to come from the unrounded rates. 76800 * 9.5 / 9 and 81067 both print as 81067
// baud and +5.6%, yet the first is within and the second beyond; 72960 and 72961 both print -5.0%
// and differ the same way. In the last case brr is still 0x3A9 while the line says BRR 0, so a
// receiver rate of zero alone selects that wording.
INSTANTIATE_TEST_SUITE_P(
    Rates, LinkVerdict,
    ::testing::Values(
        VerdictCase{"AtThePortsRate", 76841,
                    "sender 76800 baud, receiver 76841 baud (BRR 0x3A9 at PCLK2 72 MHz), off by +0.1%: within what a "
                    "frame tolerates"},
        VerdictCase{"ExactlyFivePercentSlow", 72960,
                    "sender 76800 baud, receiver 72960 baud (BRR 0x3A9 at PCLK2 72 MHz), off by -5.0%: beyond what a "
                    "frame tolerates (-5% .. +5.5%)"},
        VerdictCase{"JustInsideTheSlowBound", 72961,
                    "sender 76800 baud, receiver 72961 baud (BRR 0x3A9 at PCLK2 72 MHz), off by -5.0%: within what a "
                    "frame tolerates"},
        VerdictCase{"AtTheFastBound", 76800 * 9.5 / 9,
                    "sender 76800 baud, receiver 81067 baud (BRR 0x3A9 at PCLK2 72 MHz), off by +5.6%: within what a "
                    "frame tolerates"},
        VerdictCase{"JustBeyondTheFastBound", 81067,
                    "sender 76800 baud, receiver 81067 baud (BRR 0x3A9 at PCLK2 72 MHz), off by +5.6%: beyond what a "
                    "frame tolerates (-5% .. +5.5%)"},
        VerdictCase{"NotSetUp", 0, "sender 76800 baud, receiver not set up (BRR 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReasonCase {
    const char* name;
    // Edits a report in which only the sender's rate has been set; what it leaves alone keeps the
    // default of RunReport.
    std::function<void(RunReport&)> make;
    std::vector<std::string> reasons;  // lossReasons, whole, in order
};

class LossReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(LossReason, SaysWhyBytesWereLostAndWhatHelps) {
    RunReport report;
    report.senderBaud = 76800;
    GetParam().make(report);
    // Compares the whole list, so an extra reason, a missing one or another order fails. NoneLost
    // rests on this check alone, as the loop below has nothing to go through.
    EXPECT_EQ(lossReasons(report), GetParam().reasons);
    // Each reason must also reach the printed summary, on a line of its own indented by two
    // spaces.
    for (const std::string& reason : GetParam().reasons)
        EXPECT_NE(summaryOf(report).find("\n  " + reason + "\n"), std::string::npos) << summaryOf(report);
}

// The part shared by the overrun cases. What follows it is the advice, which depends on who paces
// the bytes: the script's sender, the program behind the pseudo-terminal, or both.
const std::string kOverrunCause =
    " bytes arrived while one still waited in the receiver (the application draws between commands and does not "
    "read then): let the sender pause after each NUL ";
// Must stay below kOverrunCause: objects at namespace scope in one file are initialised in the
// order they are defined.
const std::string kOverrun = kOverrunCause + "(--pacing auto, the default, or a longer --pause-after-nul / @pause-after-nul)";

INSTANTIATE_TEST_SUITE_P(
    Losses, LossReason,
    ::testing::Values(
        ReasonCase{"NoneLost", [](RunReport&) {}, {}},
        ReasonCase{"Overrun", [](RunReport& r) { r.link.overruns = 3; }, {"overrun: 3" + kOverrun}},
        // Bytes from a pseudo-terminal are paced by the program that writes them.
        ReasonCase{"OverrunFromThePty",
                   [](RunReport& r) {
                       r.link.overruns = 2;
                       r.ptyWriterPaces = true;
                       // Needed to drop the advice for the script's sender. The next case leaves
                       // this field at its default and expects both pieces of advice.
                       r.simulatorPaces = false;
                   },
                   {"overrun: 2" + kOverrunCause +
                    "(the program writing to the pseudo-terminal, as beamdraw-send does, or --repace-pty, which the "
                    "device does not do)"}},
        ReasonCase{"OverrunFromThePtyOrTheScript",
                   [](RunReport& r) {
                       r.link.overruns = 2;
                       r.ptyWriterPaces = true;
                   },
                   {"overrun: 2" + kOverrunCause +
                    "(the program writing to the pseudo-terminal, as beamdraw-send does, or --repace-pty, which the "
                    "device does not do; the script's sender: --pacing auto, the default, or a longer "
                    "--pause-after-nul / @pause-after-nul)"}},
        // The receiver is off the port's own rate: its divisor fits another clock.
        ReasonCase{"DivisorForAnotherClock",
                   [](RunReport& r) {
                       r.link.garbled = 37;
                       r.link.framingErrors = 2;
                       // Receiver first, then sender. 38420 / 76800 is 0.5003, hence -50.0%; 38420
                       // also lies outside the window around 76800, so the divisor gets the blame.
                       r.mismatch = emu::IrLink::Mismatch{38420, 76800};
                   },
                   {"garbled: receiver at 38420 baud, sender at 76800: off by -50.0%; 37 bytes garbled (2 with a bad "
                    "stop bit): the divisor (BRR) was computed for another clock than the one in force"}},
        // The receiver is right for the port; the sender is not at 76800.
        ReasonCase{"SenderAtAnotherRate",
                   [](RunReport& r) {
                       r.link.garbled = 5;
                       // 76841 / 38400 is 2.001, hence +100.1%. The receiver is well inside the
                       // window around 76800, so the blame goes to the sender, although senderBaud
                       // in the report still says 76800.
                       r.mismatch = emu::IrLink::Mismatch{76841, 38400};
                   },
                   {"garbled: receiver at 76841 baud, sender at 38400: off by +100.1%; 5 bytes garbled (0 with a bad "
                    "stop bit): the sender does not send at the port's 76800 baud"}},
        // At the bound, judged against the port's 76800: 72960 is beyond, 72961 within.
        ReasonCase{"ReceiverAtTheSlowBound",
                   [](RunReport& r) {
                       r.link.garbled = 1;
                       // Two comparisons meet here. The printed figure is against the actual
                       // sender, 72960 / 70000 = 1.042 or +4.2%, while the blame depends on how
                       // 72960 stands to 76800.
                       r.mismatch = emu::IrLink::Mismatch{72960, 70000};
                   },
                   {"garbled: receiver at 72960 baud, sender at 70000: off by +4.2%; 1 bytes garbled (0 with a bad "
                    "stop bit): the divisor (BRR) was computed for another clock than the one in force"}},
        ReasonCase{"ReceiverJustInsideTheSlowBound",
                   [](RunReport& r) {
                       r.link.garbled = 1;
                       // One baud more than the case above: the printed percentage stays at +4.2%,
                       // but the blame moves from the divisor to the sender.
                       r.mismatch = emu::IrLink::Mismatch{72961, 70000};
                   },
                   {"garbled: receiver at 72961 baud, sender at 70000: off by +4.2%; 1 bytes garbled (0 with a bad "
                    "stop bit): the sender does not send at the port's 76800 baud"}},
        ReasonCase{"ReceiverOff",
                   [](RunReport& r) {
                       r.link.overruns = 1;
                       // Two kinds of loss in one run give two separate reasons, the overrun
                       // first.
                       r.link.receiverOff = 4;
                   },
                   {"overrun: 1" + kOverrun,
                    "receiver off: 4 bytes arrived while the application's receiver was off (before its set-up or "
                    "after it left)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A session of many loads (a day of edit and load): the summary names the first images put
// in the slot and the last, and counts those between; the run keeps no more of them.
TEST(LaterImages, ManyLoadsAreNamedFirstAndLastAndCountedBetween) {
    // The machine needs a host to be built with. This test never runs the machine, so a host that
    // answers 0 to everything is enough.
    struct NoHost : emu::HostServices {
        std::uint32_t call(const emu::ServiceCall&, emu::GuestMemory&) override { return 0; }
    } host;
    const emu::ElfImage image = emu::ElfImage::load(firmwarePath());
    emu::Machine machine(image, host);
    std::ostringstream announced;
    SlotImages images(image, firmwarePath(), announced);
    // The slot holds the firmware's own bytes, so every load is reported under the firmware's
    // path. Loading the same bytes again still counts as a load of its own.
    const FlashedSlot slot{slotBytesOf(image), {}};
    constexpr std::uint64_t kLoads = 40;
    // 1'000'000'000'000 ps is one second, so load number n happens at n seconds and the times in
    // the summary tell which loads were kept.
    for (std::uint64_t load = 1; load <= kLoads; ++load) images.flashed(machine, slot, load * 1'000'000'000'000);
    // The first kFirstKept loads and the latest one. ASSERT, because back() below needs an entry.
    ASSERT_EQ(images.later().size(), SlotImages::kFirstKept + 1);
    EXPECT_EQ(images.leftOut(), kLoads - SlotImages::kFirstKept - 1);
    EXPECT_EQ(images.later().back().atPicoseconds, kLoads * 1'000'000'000'000) << "the last one is kept";

    RunReport report;
    report.laterImages = images.later();
    report.laterImagesLeftOut = images.leftOut();
    const std::string summary = summaryOf(report);
    // Includes the path so that the line "then: 23 more" is not counted as a named image.
    const std::string loaded = "  then: " + firmwarePath().string() + ", build ID ";
    std::size_t named = 0;
    // Each search starts one character after the last hit, so no line is counted twice.
    for (std::size_t at = summary.find(loaded); at != std::string::npos; at = summary.find(loaded, at + 1)) ++named;
    EXPECT_EQ(named, SlotImages::kFirstKept + 1) << summary;
    // Ties the order together: the 16th load, the count, then the last load. The numbers are for a
    // kFirstKept of 16, as 40 - 16 - 1 = 23, and must change along with that constant or kLoads.
    EXPECT_NE(summary.find("at 16 s device time\n  then: 23 more, left out here\n" + loaded), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("at 40 s device time\n"), std::string::npos) << summary;
}

}  // namespace
}  // namespace beamdraw::sim::test
