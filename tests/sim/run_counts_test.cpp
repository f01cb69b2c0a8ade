// A run that a debugger ends in the middle of a handler call still sums up as a whole: the
// call counts as one, the command it took and drew counts as received and drawn, and no
// byte or command is taken that the summary does not count as sent.
#include "child_process.h"
#include "sim_rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace beamdraw::sim::test {
namespace {

using namespace std::chrono_literals;

int firmwareLine(const std::string& text) {
    std::ifstream in(std::string(FIRMWARE_SOURCE_DIR) + "/Application.cpp");
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (line.find(text) != std::string::npos) return number;
    return 0;
}

std::uint64_t figure(const std::string& summary, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(summary, match, std::regex(pattern))) {
        ADD_FAILURE() << "no " << pattern << " in:\n" << summary;
        return 0;
    }
    return std::stoull(match[1]);
}

TEST(RunCounts, AgreeWhenADebuggerEndsTheRunInsideAHandlerCall) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n@pause 50ms\nLine(1,2,003,4)\n");
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), script.string(), "--gdb", "0", "--trace",
                      folder.file("t.jsonl").string()});
    const auto listening = sim.waitForLine([](const std::string& l) { return l.rfind("gdb: listening on", 0) == 0; },
                                           after(10s));
    ASSERT_TRUE(listening) << sim.output() << sim.errors();
    // Behind the fill of ClearLCD, inside the call that took it: the debugger kills the run there.
    const int afterFill = firmwareLine("adr = strchr(gCommand, '(');");
    ASSERT_GT(afterFill, 0);
    const Finished gdb = runProgram({GDB_MULTIARCH, "-batch", "-nx", "-ex", "set confirm off", "-ex",
                                     "target remote " + listening->substr(listening->rfind(' ') + 1), "-ex",
                                     "break Application.cpp:" + std::to_string(afterFill), "-ex", "continue", "-ex",
                                     "kill", firmwarePath().string()},
                                    60s);
    EXPECT_NE(gdb.output.find("Breakpoint 1, Application_Handler"), std::string::npos) << gdb.output << gdb.errors;
    ASSERT_TRUE(sim.waitForExit(after(30s)));
    const std::string& summary = sim.output();
    EXPECT_NE(summary.find("ended: killed by the debugger"), std::string::npos) << summary;

    // The call that took ClearLCD and filled the screen, cut short: received and drawn.
    EXPECT_EQ(figure(summary, R"((\d+) received \(NULs taken\))"), 1u);
    EXPECT_EQ(figure(summary, R"((\d+) drawn \(handler calls)"), 1u);
    EXPECT_EQ(figure(summary, R"(Host_FillArea (\d+))"), 1u);
    EXPECT_GE(figure(summary, R"(commands: (\d+) sent)"), 1u) << "a command taken was sent";
    EXPECT_EQ(figure(summary, R"((\d+) taken by the firmware)"), 9u) << "ClearLCD and its NUL";
    EXPECT_GE(figure(summary, R"(bytes: (\d+) sent)"), 9u) << "no byte taken that was not sent";
    // Every call that returned read the button; the one cut short had not yet.
    EXPECT_EQ(figure(summary, R"((\d+) handler calls)"), figure(summary, R"(Host_ReadButton (\d+))") + 1);

    std::ifstream trace(folder.file("t.jsonl"));
    unsigned fills = 0;
    for (std::string line; std::getline(trace, line);) fills += line.find("\"Host_FillArea\"") != std::string::npos;
    EXPECT_EQ(fills, 1u) << "the trace and the summary agree";
}

}  // namespace
}  // namespace beamdraw::sim::test
