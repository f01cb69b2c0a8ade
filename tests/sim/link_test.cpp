// The infrared link under the real image: bytes lost to overrun while the application
// draws, and saved by a pause after each NUL; bytes garbled when the divisor was computed
// for another clock than the one in force, with the reason in the summary; bytes lost
// while the receiver is off; and a restart that finds fresh RAM.
#include "sim_rig.h"

#include "device/tavelo_host.h"
#include "emu/link/ir_link.h"
#include "emu/machine/machine.h"

#include <gtest/gtest.h>

namespace beamdraw::sim::test {
namespace {

// Commands sent back to back: each one's drawing keeps the application from reading.
const std::string kBackToBack = "ClearLCD\nLineRED(0,0,127,127)\nClearLCD\nLineGREEN(0,127,127,0)\nClearLCD\n"
                                "LineBLUE(0,64,127,64)\n";

struct PacingCase {
    const char* name;
    std::optional<std::uint64_t> pauseAfterNul;  // none: paced by what each command draws
    bool pacing;
    bool loses;
};

class Pacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, OverrunsWhileTheHostDrawsUnlessTheSenderPauses) {
    const PacingCase& c = GetParam();
    TempFolder folder;
    const SimRun run = simulate(folder, kBackToBack, [&](SimConfig& config) {
        config.costs.set(device::Service::FillArea, 2 * kMillisecond);
        config.pauseAfterNul = c.pauseAfterNul;
        config.pacing = c.pacing;
    });
    const RunReport& r = run.report;
    EXPECT_EQ(r.commandsSent, 6u);
    EXPECT_EQ(r.link.garbled, 0u);
    if (c.loses) {
        EXPECT_GT(r.link.overruns, 0u);
        EXPECT_LT(r.commandsDrawn, 6u) << "commands that lost bytes draw nothing";
        EXPECT_EQ(r.link.taken + r.link.overruns, r.bytesSent) << "every byte is taken or lost to overrun";
        EXPECT_NE(run.summary.find(std::to_string(r.link.overruns) + " lost to overrun"), std::string::npos) << run.summary;
        EXPECT_NE(run.summary.find("--pause-after-nul"), std::string::npos) << "the summary says what helps";
    } else {
        EXPECT_EQ(r.link.overruns, 0u) << run.summary;
        EXPECT_EQ(r.link.taken, r.bytesSent);
        EXPECT_EQ(r.commandsDrawn, 6u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sender, Pacing,
                         ::testing::Values(PacingCase{"PacedByDefault", std::nullopt, true, false},
                                           PacingCase{"PacingNone", std::nullopt, false, true},
                                           PacingCase{"FixedPauseOfZero", 0, true, true},
                                           PacingCase{"PauseAfterEachNul", 5 * kMillisecond, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The script a new user writes first: paced, it is drawn whole, and the device is kept
// waiting little longer than the bytes and the drawing take.
TEST(Pacing, AFirstScriptIsDrawnWholeAndSoon) {
    TempFolder folder;
    const SimRun run = simulate(folder, "ClearLCD\nLineRED(0,0,127,127)\nPixelGREEN(2,,,10,20,30,40)\n"
                                        "LineBLUE(0,127,127,000)\nPrint(10,60,Hello)\n");
    EXPECT_EQ(run.report.link.overruns, 0u) << run.summary;
    EXPECT_EQ(run.report.commandsDrawn, 5u);
    EXPECT_EQ(run.pixel(64, 64), kRed);
    EXPECT_EQ(run.pixel(10, 20), kGreen);
    EXPECT_EQ(run.pixel(1, 126), kBlue);
}

TEST(Pacing, APauseDirectiveCuresTheSameStream) {
    TempFolder folder;
    const SimRun run = simulate(folder, "@pause-after-nul 5ms\n" + kBackToBack);
    EXPECT_EQ(run.report.link.overruns, 0u);
    EXPECT_EQ(run.report.commandsDrawn, 6u);
}

struct ClockCase {
    const char* name;
    std::function<void(SimConfig&)> adjust;
    double receiverBaud;  // 0: the port works
    const char* reason;
};

class ClockMismatch : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockMismatch, GarblesBytesAndSaysWhy) {
    const ClockCase& c = GetParam();
    TempFolder folder;
    // The first command waits until a late clock change is surely in force.
    const SimRun run = simulate(folder, "@pause 60ms\n@pause-after-nul 5ms\nLineRED(0,0,127,127)\nPrint(1,1,Hi)\n",
                                c.adjust);
    const RunReport& r = run.report;
    if (c.receiverBaud == 0) {
        EXPECT_EQ(r.link.garbled, 0u) << run.summary;
        EXPECT_EQ(r.commandsDrawn, 2u);
        return;
    }
    EXPECT_GT(r.link.garbled, 0u);
    EXPECT_EQ(r.commandsDrawn, 0u) << "nothing garbled draws";
    ASSERT_TRUE(r.mismatch);
    EXPECT_NEAR(r.mismatch->receiverBaud, c.receiverBaud, 1);
    EXPECT_EQ(r.mismatch->senderBaud, 76800);
    EXPECT_NE(run.summary.find(c.reason), std::string::npos) << run.summary;
    EXPECT_NE(run.summary.find(std::to_string(r.link.garbled) + " bytes garbled"), std::string::npos) << run.summary;
    // The receiver is off the port's rate: the summary blames the divisor, not the sender.
    EXPECT_NE(run.summary.find("bad stop bit): the divisor (BRR) was computed for another clock than the one in force"),
              std::string::npos)
        << run.summary;
}

// The other way round: the receiver is right for the port and the script's sender is off.
TEST(ClockMismatch, ASenderAtAnotherRateIsBlamedOnTheSender) {
    TempFolder folder;
    const SimRun run = simulate(folder, "@baud 70000\n@pause-after-nul 5ms\nLineRED(0,0,127,127)\nPrint(1,1,Hi)\n");
    EXPECT_GT(run.report.link.garbled, 0u);
    EXPECT_NE(run.summary.find("\n  link: sender 70000 baud, receiver 76841 baud (BRR 0x3A9 at PCLK2 72 MHz), off by "
                               "+9.8%: beyond what a frame tolerates (-5% .. +5.5%)\n"),
              std::string::npos)
        << run.summary;
    EXPECT_NE(run.summary.find("receiver at 76841 baud, sender at 70000: off by +9.8%"), std::string::npos)
        << run.summary;
    EXPECT_NE(run.summary.find("bad stop bit): the sender does not send at the port's 76800 baud\n"), std::string::npos)
        << run.summary;
}

INSTANTIATE_TEST_SUITE_P(
    Host, ClockMismatch,
    ::testing::Values(
        ClockCase{"SpeedInForceBeforeTheSetUp", {}, 0, ""},
        // The divisor is computed at 8 MHz, the clock goes to 72 MHz later: 72e6 / 104.
        ClockCase{"SpeedTakesEffectLate", [](SimConfig& c) { c.speedDelay = 1 * kMillisecond; }, 692308,
                  "receiver at 692308 baud, sender at 76800: off by +801.4%"},
        // 36 MHz at the set-up (divisor 0x1D5), 72 MHz afterwards: 72e6 / 469.
        ClockCase{"ThirtySixAtSetUpSeventyTwoAfter",
                  [](SimConfig& c) {
                      c.speedChanges = {{0, 3}};
                      c.speedDelay = 1 * kMillisecond;
                  },
                  153518, "receiver at 153518 baud, sender at 76800: off by +99.9%"},
        // The divisor is computed at 72 MHz, the host drops to 36 MHz: 36e6 / 937.
        ClockCase{"HostSlowsDownAfterward", [](SimConfig& c) { c.speedChanges = {{50 * kMillisecond, 3}}; }, 38420,
                  "receiver at 38420 baud, sender at 76800: off by -50.0%"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Restart, FindsFreshRamAndTheRestOfTheStream) {
    TempFolder folder;
    // The first run leaves with half a command received; the second run must not see it.
    const SimRun run = simulate(folder, "@raw Print(5,5,par\n@pause 300ms\n@press\n@pause 10ms\nPrint(60,60,B)\n",
                                [&](SimConfig& c) {
                                    c.restarts = 1;
                                    c.trace = folder.file("run.jsonl");
                                });
    EXPECT_EQ(run.report.starts, 2u);
    EXPECT_EQ(run.report.leaves, 2u);
    EXPECT_EQ(run.report.hostCalls.at("Host_SelectSpeed"), 2u) << "each start sets the port up again";
    EXPECT_EQ(run.report.hostCalls.at("Host_DrawText"), 1u);
    // Text at (60, 60) and nothing at (5, 5): the partial command did not survive.
    bool inkAt60 = false, inkAt5 = false;
    for (unsigned dy = 0; dy < 8; ++dy)
        for (unsigned dx = 0; dx < 8; ++dx) {
            inkAt60 |= run.pixel(60 + dx, 60 + dy) == kBlack;
            inkAt5 |= run.pixel(5 + dx, 5 + dy) == kBlack;
        }
    EXPECT_TRUE(inkAt60);
    EXPECT_FALSE(inkAt5);
}

class NoHost : public emu::HostServices {
public:
    std::uint32_t call(const emu::ServiceCall&, emu::GuestMemory&) override { return 0; }
};

TEST(ReceiverOff, BytesBeforeTheSetUpAreLostAndCounted) {
    NoHost host;
    emu::Machine machine(emu::ElfImage::load(firmwarePath()), host);
    const auto link = emu::IrLink::connect(machine);
    for (const char byte : std::string("Line")) link->send(static_cast<std::uint8_t>(byte));
    machine.clock().advance(10 * kMillisecond);
    link->sync();
    EXPECT_EQ(link->counts().receiverOff, 4u);
    EXPECT_EQ(machine.usart1().ignored(), 4u);
    EXPECT_FALSE(machine.usart1().holding());
    EXPECT_TRUE(link->drained());
}

}  // namespace
}  // namespace beamdraw::sim::test
