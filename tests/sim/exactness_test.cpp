// The exactness corpus: runs of the real image that go both ways, with the core's shortcuts
// (status polls fast-forwarded, idle calls repeated at once, blocks run decoded on the host)
// and with --exact (every instruction on the CPU), must come out byte for byte the same: the
// summary (its wall time aside), the picture, the trace, the image's coverage (from every
// block the CPU ran, and how often) and the instruction count. The demo, random and adversarial
// scripts, idle, overrun, restarts, presses and speed changes in-process; a serial program on
// the pseudo-terminal, whose timing is the wall clock's, in what it decides (what was drawn,
// which host calls); and GDB sessions with breakpoints and a watchpoint, transcript included.
#include "child_process.h"
#include "sim_rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace beamdraw::sim::test {
namespace {

using namespace std::chrono_literals;

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The summary without what the wall clock decides, and with the way's own file names and
// port made alike.
std::string withoutWallTime(const std::string& summary) {
    static const std::regex wall(", [^,]* wall \\(device/wall [0-9.]+\\)"), file("(exact|fast)\\.(png|jsonl|info)"),
        port("127\\.0\\.0\\.1:[0-9]+");
    return std::regex_replace(std::regex_replace(std::regex_replace(summary, wall, ""), file, "OUT.$2"), port, "PORT");
}

struct Outcome {
    std::string summary, picture, trace, coverage;
    std::uint64_t instructions = 0;
};

Outcome runOneWay(const TempFolder& folder, const std::string& script, const std::function<void(SimConfig&)>& adjust,
                  bool exact) {
    const std::string way = exact ? "exact" : "fast";
    const SimRun run = simulate(folder, script, [&](SimConfig& config) {
        config.allowLoss = true;
        config.png = folder.file(way + ".png");
        config.trace = folder.file(way + ".jsonl");
        config.coverage = folder.file(way + ".info");
        if (adjust) adjust(config);
        config.exact = exact;
    });
    EXPECT_FALSE(run.report.fault) << *run.report.fault;
    return {withoutWallTime(run.summary), fileBytes(folder.file(way + ".png")), fileBytes(folder.file(way + ".jsonl")),
            fileBytes(folder.file(way + ".info")), run.report.instructions};
}

// Valid commands of every kind at random places, from a seed.
std::string randomDrawing(unsigned count, unsigned seed) {
    std::mt19937 random(seed);
    auto number = [&](int high) { return std::to_string(std::uniform_int_distribution<int>(0, high)(random)); };
    const char* colours[] = {"", "RED", "GREEN", "BLUE"};
    std::string script;
    for (unsigned i = 0; i < count; ++i) {
        const std::string colour = colours[std::uniform_int_distribution<int>(0, 3)(random)];
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0: script += "ClearLCD\n"; break;
        case 1: script += "Print(" + number(100) + "," + number(100) + ",text " + number(999) + ")\n"; break;
        case 2: script += "Pixel" + colour + "(2,,," + number(127) + "," + number(127) + "," + number(127) + "," + number(127) + ")\n"; break;
        default: script += "Line" + colour + "(" + number(127) + "," + number(127) + ",0" + number(99) + "," + number(127) + ")\n";
        }
    }
    return script;
}

// Commands at the interpreter's edges, one broken off by a gap the receive wait runs out in,
// bytes no font draws, a command that overruns the buffer.
std::string adversarial() {
    std::string script = "ClearLCD\nPrint(1,2,LineRED in the message)\n";
    script += "PixelREDGREENBLUE(3,_,_,1,2,3,4,5,6,7)\n";
    script += "Line(999,-5,1234,56789)\n";
    script += "Print(1,2," + std::string(1200, 'x') + ")\n";
    script += std::string(40, ',') + "\n";
    script += "@raw Print(5,100,bro\n@pause 150ms\n";  // 800001 polls find nothing: the wait runs out
    script += "ken)\n";
    script += "Print(0,0,\\xff\\x01\\x7f)\n";
    script += "ClearLCDPrint(3,3,LinePixel)\n";
    return script;
}

struct CorpusCase {
    const char* name;
    std::function<std::string()> script;
    std::function<void(SimConfig&)> adjust;
};

class Exactness : public testing::TestWithParam<CorpusCase> {};

TEST_P(Exactness, BothWaysComeOutByteForByteTheSame) {
    const CorpusCase& c = GetParam();
    TempFolder folder;
    const std::string script = c.script();
    const Outcome exact = runOneWay(folder, script, c.adjust, true);
    const Outcome fast = runOneWay(folder, script, c.adjust, false);
    EXPECT_EQ(fast.summary, exact.summary);
    EXPECT_EQ(fast.instructions, exact.instructions);
    EXPECT_TRUE(fast.picture == exact.picture) << "the pictures differ";
    EXPECT_FALSE(exact.trace.empty());
    EXPECT_TRUE(fast.trace == exact.trace) << "the traces differ (" << fast.trace.size() << " and " << exact.trace.size()
                                           << " bytes)";
    EXPECT_FALSE(exact.coverage.empty());
    EXPECT_TRUE(fast.coverage == exact.coverage) << "the coverage differs";
}

std::string demo() {
    std::ifstream in(std::string(BEAMDRAW_EXAMPLES) + "/demo.txt");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, Exactness,
    testing::Values(
        CorpusCase{"demo", demo, {}},
        CorpusCase{"random_drawing", [] { return randomDrawing(80, 20261222); },
                   [](SimConfig& c) { c.pauseAfterNul = 2 * kMillisecond; }},
        CorpusCase{"adversarial", adversarial, {}},
        CorpusCase{"idle", [] { return std::string("@pause 1500ms\n"); }, {}},
        CorpusCase{"idle_reads_left_out_of_the_trace", [] { return std::string("Print(1,1,a)\n@pause 500ms\n"); },
                   [](SimConfig& c) { c.traceIdleButton = false; }},
        CorpusCase{"overrun_back_to_back", [] { return randomDrawing(40, 7); }, [](SimConfig& c) { c.pacing = false; }},
        CorpusCase{"restarts_and_presses",
                   [] { return std::string("ClearLCD\n@pause 30ms\n@press\nPrint(2,2,again)\n@pause 40ms\n"); },
                   [](SimConfig& c) {
                       c.restarts = 2;
                       c.pressTimes = {500 * kMillisecond};
                       c.pressAfterCalls = {4000};
                   }},
        CorpusCase{"speed_changes", [] { return randomDrawing(20, 3) + "@pause 200ms\n" + randomDrawing(10, 4); },
                   [](SimConfig& c) {
                       c.speedDelay = 3 * kMillisecond;
                       c.speedChanges = {{60 * kMillisecond, 1}, {300 * kMillisecond, 5}};
                   }},
        CorpusCase{"max_time_inside_a_wait", [] { return std::string("@raw LineBLUE(1,1\n@pause 1s\n"); },
                   [](SimConfig& c) { c.maxTime = 120 * kMillisecond; }}),
    [](const testing::TestParamInfo<CorpusCase>& info) { return info.param.name; });

// The trace's host calls without their times, as a run with the wall clock in it decides them.
std::vector<std::string> callsWithoutTimes(const std::string& trace) {
    std::vector<std::string> calls;
    std::istringstream lines(trace);
    static const std::regex time("\"t_ps\":[0-9]+,");
    for (std::string line; std::getline(lines, line);) calls.push_back(std::regex_replace(line, time, ""));
    return calls;
}

std::string summaryLine(const std::string& output, const std::string& start) {
    const auto at = output.find("\n  " + start);
    return at == std::string::npos ? "" : output.substr(at + 1, output.find('\n', at + 1) - at - 1);
}

TEST(ExactnessLive, ASerialProgramOnThePseudoTerminalDrawsTheSameEitherWay) {
    TempFolder folder;
    // The sender paces behind each NUL as the device needs: the pseudo-terminal passes its
    // bytes on as they come, so a writer that did not pause would lose bytes (either way).
    const auto commands =
        folder.write("cmds.txt", "ClearLCD\nLineGREEN(0,0,127,127)\nPrint(4,60,pty)\nPixelBLUE(2,,,1,1,126,126)\n");
    struct Way {
        std::string output, picture;
        std::vector<std::string> calls;
    };
    auto oneWay = [&](bool exact) {
        const std::string name = exact ? "exact" : "fast";
        std::vector<std::string> argv{BEAMDRAW_SIM, firmwarePath().string(), "--pty", "--max-time", "1500ms", "--png",
                                      folder.file(name + ".png").string(), "--trace", folder.file(name + ".jsonl").string(),
                                      "--trace-no-idle"};
        if (exact) argv.push_back("--exact");
        ChildProcess sim(argv);
        const auto ptyLine = sim.waitForLine([](const std::string& l) { return l.rfind("pty: ", 0) == 0; }, after(10s));
        Way way;
        if (!ptyLine) {
            ADD_FAILURE() << "no pty line in: " << sim.output() << sim.errors();
            return way;
        }
        const Finished client = runProgram(
            {std::string(BEAMDRAW_BIN_DIR) + "/beamdraw-send", "--device", ptyLine->substr(5), "script", commands.string()}, 10s);
        EXPECT_EQ(client.exitCode, 0) << client.errors;
        const auto exit = sim.waitForExit(after(20s));
        EXPECT_EQ(exit, std::optional<int>(0)) << sim.output() << sim.errors();
        way.output = sim.output();
        way.picture = fileBytes(folder.file(name + ".png"));
        way.calls = callsWithoutTimes(fileBytes(folder.file(name + ".jsonl")));
        return way;
    };
    const Way exact = oneWay(true), fast = oneWay(false);
    EXPECT_NE(exact.output.find("commands: 4 sent, 4 received"), std::string::npos) << exact.output;
    EXPECT_EQ(summaryLine(fast.output, "commands:"), summaryLine(exact.output, "commands:"));
    EXPECT_EQ(summaryLine(fast.output, "bytes:"), summaryLine(exact.output, "bytes:"));
    EXPECT_TRUE(fast.picture == exact.picture) << "the pictures differ";
    EXPECT_EQ(fast.calls, exact.calls);
}

// A GDB session that stops at breakpoints and at a watchpoint in the receive loop (where the
// wait's counter stands), prints what it finds, and lets the run go on to its end.
TEST(ExactnessLive, AGdbSessionSeesTheSameStopsEitherWay) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "LineRED(10,20,100,050)\n@pause 20ms\nPrint(3,3,ok)\n");
    auto oneWay = [&](bool exact) {
        std::vector<std::string> argv{BEAMDRAW_SIM, firmwarePath().string(), script.string(), "--gdb", "0", "--trace",
                                      folder.file(exact ? "exact.jsonl" : "fast.jsonl").string()};
        if (exact) argv.push_back("--exact");
        ChildProcess sim(argv);
        const auto listening = sim.waitForLine(
            [](const std::string& line) { return line.rfind("gdb: listening on 127.0.0.1:", 0) == 0; }, after(10s));
        if (!listening) {
            ADD_FAILURE() << "the simulator named no port:\n" << sim.output() << sim.errors();
            return std::pair<std::string, std::string>{};
        }
        std::vector<std::string> gdb{GDB_MULTIARCH, "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off",
                                     "-ex", "target remote 127.0.0.1:" + listening->substr(listening->rfind(':') + 1)};
        for (const char* command : {"break Application_Handler", "continue", "continue", "info registers r0 r1 r5 pc xpsr",
                                    "delete", "watch gNext", "continue", "continue", "continue", "print gNext",
                                    "info registers r5 pc xpsr", "monitor time", "delete", "continue"})
            gdb.insert(gdb.end(), {"-ex", command});
        gdb.push_back(firmwarePath().string());
        const Finished client = runProgram(gdb, 60s);
        EXPECT_EQ(sim.waitForExit(after(30s)), std::optional<int>(0)) << sim.errors();
        return std::pair{client.output + client.errors, withoutWallTime(sim.output())};
    };
    const auto [exactGdb, exactSim] = oneWay(true);
    const auto [fastGdb, fastSim] = oneWay(false);
    EXPECT_NE(exactGdb.find("Hardware watchpoint 2: gNext"), std::string::npos) << exactGdb;
    static const std::regex port("127\\.0\\.0\\.1:[0-9]+");
    EXPECT_EQ(std::regex_replace(fastGdb, port, "PORT"), std::regex_replace(exactGdb, port, "PORT"));
    EXPECT_EQ(fastSim, exactSim);
    EXPECT_TRUE(fileBytes(folder.file("fast.jsonl")) == fileBytes(folder.file("exact.jsonl"))) << "the traces differ";
}

}  // namespace
}  // namespace beamdraw::sim::test
