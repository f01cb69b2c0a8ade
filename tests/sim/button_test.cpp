// The button script: presses at a device time, after a number of handler calls, and from
// the script; each ends the run with the leave sequence and says why.
#include "sim_rig.h"

#include <gtest/gtest.h>

namespace beamdraw::sim::test {
namespace {

struct PressCase {
    const char* name;
    std::string script;
    // Empty where the script itself, or its end, brings the press; otherwise it sets the press in
    // the configuration.
    std::function<void(SimConfig&)> adjust;
    std::string ending;
};

class ButtonScript : public ::testing::TestWithParam<PressCase> {};

// None of the scripts touches a lamp, so both counted calls belong to the leave sequence. at()
// throws if the call was never made, which fails the test as well.
TEST_P(ButtonScript, EndsTheRunAndSaysWhy) {
    TempFolder folder;
    const auto& c = GetParam();
    const SimRun run = simulate(folder, c.script, c.adjust);
    EXPECT_EQ(run.report.ending, c.ending);
    EXPECT_EQ(run.report.leaves, 1u);
    EXPECT_EQ(run.report.hostCalls.at("Host_SetLamp"), 2u) << "the leave sequence turns both lamps off";
}

// The last argument names each case in the test output, so the names must be unique and made of
// characters googletest accepts.
INSTANTIATE_TEST_SUITE_P(
    Presses, ButtonScript,
    ::testing::Values(
        PressCase{"AtTime", "Print(1,1,a)\n@pause 1s\nPrint(1,9,b)\n",
                  [](SimConfig& c) { c.pressTimes = {50 * kMillisecond}; },
                  "the button was pushed at the set time (--press-at)"},
        PressCase{"AfterCalls", "@pause 1s\n", [](SimConfig& c) { c.pressAfterCalls = {100}; },
                  "the button was pushed after the set handler calls (--press-after)"},
        PressCase{"Script", "Print(1,1,a)\n@press\n@pause 1s\n", {}, "the script pushed the button (@press)"},
        PressCase{"ScriptUsedUp", "Print(1,1,a)\n", {}, "the script was used up: the simulator pushed the button"}),
    [](const auto& info) { return std::string(info.param.name); });

// The press falls inside the one-second pause, so the run must end in device time from 50 ms up
// to, but not including, 51 ms, long before the second Print is due.
TEST(ButtonScript, PressAtTimeComesNoLaterThanAsked) {
    TempFolder folder;
    const SimRun run = simulate(folder, "Print(1,1,a)\n@pause 1s\nPrint(1,9,b)\n",
                                [](SimConfig& c) { c.pressTimes = {50 * kMillisecond}; });
    EXPECT_GE(run.report.virtualPicoseconds, 50 * kMillisecond);
    EXPECT_LT(run.report.virtualPicoseconds, 51 * kMillisecond);
    EXPECT_EQ(run.report.hostCalls.at("Host_DrawText"), 1u) << "the second command comes after the press";
}

// The press follows call 100 and the run ends with the call that notices it, hence 100 + 1.
TEST(ButtonScript, PressAfterCallsIsSeenByTheNextCall) {
    TempFolder folder;
    const SimRun run = simulate(folder, "@pause 1s\n", [](SimConfig& c) { c.pressAfterCalls = {100}; });
    EXPECT_EQ(run.report.handlerCalls, 101u);
}

}  // namespace
}  // namespace beamdraw::sim::test
