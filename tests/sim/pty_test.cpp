// A real serial client (Debian's socat) writes commands into the simulator's
// pseudo-terminal while it runs; the simulator takes them in real time, draws them, and
// ends when the button key (a line on its standard input) is hit.
#include "child_process.h"
#include "sim_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace beamdraw::sim::test {
namespace {

using namespace std::chrono_literals;

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

TEST(Pty, ASerialClientDrawsThroughThePseudoTerminal) {
    const std::string socat = SOCAT;
    if (socat.empty()) GTEST_SKIP() << "socat is not installed (scripts/install-deps.sh installs it)";
    TempFolder folder;
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--pty", "--pause-after-nul", "5ms", "--png",
                      folder.file("s.png").string(), "--watch", "--trace", folder.file("t.jsonl").string(), "--max-time", "30s"});
    const auto ptyLine = sim.waitForLine([](const std::string& l) { return startsWith(l, "pty: "); }, after(10s));
    ASSERT_TRUE(ptyLine) << "no pty line in: " << sim.output() << sim.errors();
    const std::string port = ptyLine->substr(5);

    using namespace std::string_literals;
    const auto commands = folder.write("cmds.bin", "ClearLCD\0LineBLUE(0,10,127,010)\0Print(20,60,via pty)\0"s);
    const Finished client = runProgram({socat, "-u", "OPEN:" + commands.string(), port + ",raw,echo=0"}, 10s);
    ASSERT_EQ(client.exitCode, 0) << client.errors;

    for (const char* command : {"ClearLCD", "LineBLUE(0,10,127,010)", "Print(20,60,via pty)"}) {
        const auto got = sim.waitForLine([](const std::string& l) { return startsWith(l, "received: "); }, after(10s));
        ASSERT_TRUE(got) << "the simulator did not take " << command << ":\n" << sim.output() << sim.errors();
        EXPECT_EQ(*got, std::string("received: ") + command);
    }
    // With --watch the picture shows the blue line while the simulator still runs.
    const auto deadline = after(10s);
    const auto showsLine = [&] { return readPng(folder.file("s.png")).screenPixel(64, 10) == kBlue; };
    while (!showsLine() && std::chrono::steady_clock::now() < deadline)
        sim.waitForLine([](const std::string&) { return false; }, after(20ms));  // keeps reading its output
    EXPECT_TRUE(showsLine()) << "the watched picture does not show the line";
    sim.writeInput("\n");  // the button key
    const auto exit = sim.waitForExit(after(10s));
    ASSERT_TRUE(exit) << "the simulator did not end after the button key:\n" << sim.output();
    EXPECT_EQ(*exit, 0) << sim.errors();
    EXPECT_NE(sim.output().find("ended: the button key was pressed"), std::string::npos) << sim.output();
    EXPECT_NE(sim.output().find("0 lost to overrun, 0 garbled"), std::string::npos) << sim.output();

    std::ifstream trace(folder.file("t.jsonl"));
    std::vector<std::string> drawn;
    for (std::string line; std::getline(trace, line);) {
        const auto call = nlohmann::json::parse(line);
        if (call["service"] == "Host_FillArea" || call["service"] == "Host_DrawSegment" ||
            call["service"] == "Host_DrawText")
            drawn.push_back(call["service"].get<std::string>() + (call.contains("text") ? " " + call["text"].get<std::string>() : ""));
    }
    EXPECT_EQ(drawn, (std::vector<std::string>{"Host_FillArea", "Host_DrawSegment", "Host_DrawText via pty"}));
    EXPECT_TRUE(std::filesystem::exists(folder.file("s.png")));
}

TEST(Pty, StopsCleanlyOnSigterm) {
    TempFolder folder;
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--pty", "--trace", folder.file("t.jsonl").string()});
    ASSERT_TRUE(sim.waitForLine([](const std::string& l) { return startsWith(l, "pty: "); }, after(10s)));
    sim.signal(SIGTERM);
    const auto exit = sim.waitForExit(after(10s));
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << sim.errors();
    EXPECT_NE(sim.output().find("ended: stopped by a signal"), std::string::npos) << sim.output();
    EXPECT_TRUE(std::filesystem::exists(folder.file("t.jsonl"))) << "the trace is put in place";
}

// A writer faster than the line is held back: the simulator leaves the terminal unread while
// the link has enough queued, so the terminal's buffer fills and writes stop being taken.
TEST(Pty, AWriterFasterThanTheLineIsHeldBack) {
    TempFolder folder;
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--pty", "--no-echo", "--max-time", "30s"});
    const auto ptyLine = sim.waitForLine([](const std::string& l) { return startsWith(l, "pty: "); }, after(10s));
    ASSERT_TRUE(ptyLine) << "no pty line in: " << sim.output() << sim.errors();
    const int port = ::open(ptyLine->substr(5).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(port, 0);
    std::string chunk;
    while (chunk.size() < 4096) chunk += std::string("ClearLCD") + '\0';
    std::size_t taken = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t wrote = ::write(port, chunk.data(), chunk.size());
        if (wrote > 0) {
            taken += static_cast<std::size_t>(wrote);
        } else {
            pollfd writable{port, POLLOUT, 0};
            ::poll(&writable, 1, 1);
        }
    }
    ::close(port);
    // One second of the line is 7680 bytes; the terminal's own buffers hold some more.
    EXPECT_LT(taken, 200'000u) << "the simulator read everything written";
    EXPECT_GT(taken, 7'000u) << "the simulator read less than the line carries";
    sim.signal(SIGTERM);
    EXPECT_TRUE(sim.waitForExit(after(10s)));
}

}  // namespace
}  // namespace beamdraw::sim::test
