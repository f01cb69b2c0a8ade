// beamdraw-sim --gdb on the real image, driven by Debian's gdb-multiarch in batch mode with
// the image's own symbols: breakpoints, variables, a watchpoint, single steps, an injected
// fault and the monitor commands; and a raw client that sends bad packets.
//
// What a check expects comes from elsewhere than the stub: source lines from the firmware's
// source text, instruction lengths and targets from GDB's disassembler, addresses from the
// registers GDB shows.
#include "child_process.h"
#include "gdb_client.h"
#include "sim_rig.h"

#include "gdb/packet_codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

namespace beamdraw::sim::test {
namespace {

using namespace std::chrono_literals;

const std::string kSim = BEAMDRAW_SIM;

TEST(GdbSession, BreaksAtTheHandlerAndSeesTheCommandTheScriptSent) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "LineRED(10,20,100,050)\n");
    const int completion = sourceLine("gNext = 0;");
    const GdbRun s = debug({script.string()}, {"break Application_Handler", "continue", "print gNext", "delete",
                                                "break Application.cpp:" + std::to_string(completion), "continue",
                                                "print gNext", "x/s gCommand", "delete", "continue"});
    EXPECT_NE(s.gdb.find("Breakpoint 1, Application_Handler ()"), std::string::npos) << s.gdb;
    EXPECT_NE(s.gdb.find("$1 = 0\n"), std::string::npos) << s.gdb;
    // At the completion test: the 22 bytes and the NUL stored, gNext not yet back at 0.
    EXPECT_NE(s.gdb.find("Breakpoint 2, Application_Handler () at"), std::string::npos) << s.gdb;
    EXPECT_NE(s.gdb.find("$2 = 23\n"), std::string::npos) << s.gdb;
    EXPECT_NE(s.gdb.find("<gCommand>:\t\"LineRED(10,20,100,050)\""), std::string::npos) << s.gdb;
    EXPECT_NE(s.gdb.find("exited normally"), std::string::npos) << s.gdb;
    // The run itself went as without a debugger: the same instructions, the same device time.
    EXPECT_EQ(s.simExit, 0) << s.simErrors;
    const Finished plain = runProgram({kSim, firmwarePath().string(), script.string()});
    const std::regex figures("instructions: [0-9]+|time: [^,]+ device");
    std::vector<std::string> with, without;
    for (auto it = std::sregex_iterator(s.sim.begin(), s.sim.end(), figures); it != std::sregex_iterator(); ++it)
        with.push_back(it->str());
    for (auto it = std::sregex_iterator(plain.output.begin(), plain.output.end(), figures); it != std::sregex_iterator();
         ++it)
        without.push_back(it->str());
    EXPECT_EQ(with.size(), 2u) << s.sim;
    EXPECT_EQ(with, without) << plain.output;
    EXPECT_NE(s.sim.find("gdb: client attached"), std::string::npos) << s.sim;
    EXPECT_NE(s.sim.find("commands: 1 sent, 1 received (NULs taken), 1 drawn"), std::string::npos) << s.sim;
}

TEST(GdbSession, AfterADetachTheRunGoesOnAlone) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "@pause-after-nul 5ms\nClearLCD\nLineRED(10,20,100,050)\n");
    const GdbRun s = debug({script.string()}, {"break Application_Handler", "continue", "detach"});
    EXPECT_NE(s.gdb.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << s.gdb;
    EXPECT_EQ(s.simExit, 0) << s.simErrors;
    EXPECT_NE(s.sim.find("gdb: the client detached; the run goes on"), std::string::npos) << s.sim;
    EXPECT_NE(s.sim.find("commands: 2 sent, 2 received (NULs taken), 2 drawn"), std::string::npos) << s.sim;
}

struct WatchCase {
    const char* name;
    const char* command;
    const char* report;       // what GDB says at the first stop
    const char* file;         // where it stops: the source file and a text of the line
    const char* line;
    const char* instruction;  // the access just before the PC ("" where it is not checked)
};

class Watchpoints : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watchpoints, StopAtTheFirstAccessOfGNext) {
    const WatchCase& c = GetParam();
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    const GdbRun s = debug({script.string()}, {std::string(c.command) + " gNext", "continue", "x/i $pc - 2",
                                                "print/x &gNext", "print/x $r0", "print/x $r1", "print/x $r2",
                                                "print/x $r3", "print/x $r4", "print/x $r5", "print/x $r6",
                                                "print/x $r7", "delete", "continue"});
    EXPECT_NE(s.gdb.find(c.report), std::string::npos) << s.gdb;
    const std::string where = std::string(c.file) + ":" + std::to_string(sourceLine(c.line, c.file)) + "\n";
    EXPECT_NE(s.gdb.find(where), std::string::npos) << where << " in\n" << s.gdb;
    EXPECT_EQ(s.simExit, 0) << s.simErrors;
    if (std::string_view(c.instruction).empty()) return;
    // The instruction just before the PC accesses a word through a register holding &gNext.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s.gdb, m, std::regex(std::string(":\\s+") + c.instruction +
                                                       "\\s+r\\d+, \\[r(\\d)(?:, #0)?\\]")))
        << s.gdb;
    const auto gNext = printed(s.gdb, 1);
    const auto base = printed(s.gdb, 2 + std::stoi(m[1]));
    ASSERT_TRUE(gNext && base) << s.gdb;
    EXPECT_EQ(*base, *gNext);
}

// The start-up's zeroing writes 0 over 0: GDB sees no change and a write watchpoint goes on,
// so its first stop is the receive loop's store. The first read is the receive loop's bound
// test; the first access of any kind is the zeroing itself.
INSTANTIATE_TEST_SUITE_P(
    GdbSession, Watchpoints,
    ::testing::Values(
        WatchCase{"Write", "watch", "Hardware watchpoint 1: gNext\n\nOld value = 0\nNew value = 1", "Application.cpp",
                  "gCommand[gNext++]", "str"},
        WatchCase{"Read", "rwatch", "Hardware read watchpoint 1: gNext\n\nValue = 0", "Application.cpp",
                  "gCommand[gNext++]", "ldr"},
        WatchCase{"Access", "awatch", "Hardware access (read/write) watchpoint 1: gNext\n\nValue = 0",
                  "Application_Startup.cpp", "*dst = 0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GdbSession, SingleStepsAdvanceThePcAsTheDisassemblySays) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    std::vector<std::string> commands{"break Application_Handler", "continue", "delete"};
    constexpr int kSteps = 12;
    for (int i = 0; i < kSteps; ++i) commands.insert(commands.end(), {"x/2i $pc", "stepi", "print/x $pc"});
    commands.push_back("continue");
    const GdbRun s = debug({script.string()}, commands);
    // Each step: "=> ADDR <...>:\tINSTRUCTION" and the next instruction's address, then the PC.
    const std::regex step("=> 0x([0-9a-f]+) <[^>]*>:\\t([^\\n]*)\\n\\s+0x([0-9a-f]+) <[^\\n]*\\n(?:[^$]*?)\\$\\d+ = "
                          "(?:\\([^)]*\\) )?0x([0-9a-f]+)");
    int steps = 0, branches = 0;
    for (auto it = std::sregex_iterator(s.gdb.begin(), s.gdb.end(), step); it != std::sregex_iterator(); ++it) {
        const std::string instruction = (*it)[2];
        const auto next = std::stoul((*it)[3], nullptr, 16), pc = std::stoul((*it)[4], nullptr, 16);
        std::smatch target;
        if (std::regex_search(instruction, target, std::regex("^b(?:l|\\.w|\\.n)?\\s+0x([0-9a-f]+)"))) {
            EXPECT_EQ(pc, std::stoul(target[1], nullptr, 16)) << instruction;
            ++branches;
        } else if (instruction[0] != 'b' && instruction.rfind("cb", 0) != 0 && instruction.find("pc") == std::string::npos) {
            EXPECT_EQ(pc, next) << instruction;
        }
        ++steps;
    }
    EXPECT_EQ(steps, kSteps) << s.gdb;
    EXPECT_EQ(s.simExit, 0) << s.simErrors;
}

TEST(GdbSession, ThePcWrittenWhileHaltedIsWhereTheImageGoesOn) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    // Skip the handler's first instruction: the second runs once, with the r3 the client wrote.
    const GdbRun s = debug({script.string()}, {"break Application_Handler", "continue", "delete", "x/3i $pc",
                                                "set var $r3 = 0x55", "set var $pc = $pc + 2", "stepi",
                                                "print/x $pc", "print/x $r1", "print/x $r3",
                                                // What the skipped instruction would have left, so the run goes on.
                                                "set var $r3 = 0", "continue"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s.gdb, m, std::regex("=> 0x([0-9a-f]+) <[^\\n]*\\n\\s+0x([0-9a-f]+) <[^>]*>:\\t(mov\\s+r1, r3)\\n"
                                                       "\\s+0x([0-9a-f]+) ")))
        << s.gdb;
    EXPECT_EQ(printed(s.gdb, 1), std::stoul(m[4], nullptr, 16));  // the instruction after the skipped one's
    EXPECT_EQ(printed(s.gdb, 2), 0x55u);
    EXPECT_EQ(printed(s.gdb, 3), 0x55u);  // the skipped `movs r3, #0` did not run
    EXPECT_EQ(s.simExit, 0) << s.simErrors;
}

TEST(GdbSession, AFaultInjectedThroughMemoryHaltsAtTheFaultingStore) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    // gNext far beyond gCommand: the NUL is stored at gCommand + 5000, in RAM the image does not own.
    const GdbRun s = debug({script.string()}, {"break Application_Handler", "continue", "delete",
                                                "set var gNext = 5000", "continue", "x/i $pc", "print/x $r0",
                                                "print/x $r1", "print/x $r2", "print/x $r3", "print/x $r4",
                                                "print/x $r5", "print/x $r6", "print/x $r7", "continue"});
    EXPECT_NE(s.gdb.find("Program received signal SIGSEGV"), std::string::npos) << s.gdb;
    // The simulator's report reaches the client's console too.
    EXPECT_NE(s.gdb.find("write into RAM the image does not own"), std::string::npos) << s.gdb;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s.gdb, m, std::regex("=> 0x[0-9a-f]+ <[^>]*>:\\s+strb\\s+r\\d+, \\[r(\\d), r(\\d)\\]")))
        << s.gdb;
    const auto base = printed(s.gdb, 1 + std::stoi(m[1])), index = printed(s.gdb, 1 + std::stoi(m[2]));
    ASSERT_TRUE(base && index) << s.gdb;
    EXPECT_EQ(*base + *index, 0x20000000u + 5000);
    EXPECT_NE(s.gdb.find("terminated with signal SIGSEGV"), std::string::npos) << s.gdb;
    EXPECT_EQ(s.simExit, 6);
    EXPECT_NE(s.simErrors.find("0x20001388"), std::string::npos) << s.simErrors;
}

TEST(GdbSession, MonitorCommandsSendPressShowTheTimeAndWriteTheScreen) {
    TempFolder folder;
    const auto screen = folder.file("now.png");
    const int completion = sourceLine("gNext = 0;");
    // No script: the client is the sender.
    const GdbRun s = debug({"--png", folder.file("end.png").string()},
                            {"monitor time", "break Application_Handler", "continue", "delete",
                             // Once the application is up: before, its receiver is still off.
                             "monitor send LineRED(0,0,127,127)", "monitor trace on",
                             "break Application.cpp:" + std::to_string(completion), "continue", "x/s gCommand",
                             "delete", "break Application_Handler", "continue", "monitor trace off",
                             "monitor screen " + screen.string(), "monitor press", "monitor bogus", "delete",
                             "continue"});
    EXPECT_TRUE(std::regex_search(s.gdb, std::regex("device time [0-9.]+ [pnu]?s, [0-9]+ instructions of the image")))
        << s.gdb;
    EXPECT_NE(s.gdb.find("queued 21 bytes"), std::string::npos) << s.gdb;
    EXPECT_NE(s.gdb.find("<gCommand>:\t\"LineRED(0,0,127,127)\""), std::string::npos) << s.gdb;
    EXPECT_NE(s.gdb.find("\"service\":\"Host_DrawSegment\""), std::string::npos) << s.gdb;
    EXPECT_NE(s.gdb.find("unknown monitor command 'bogus'"), std::string::npos) << s.gdb;
    EXPECT_NE(s.sim.find("pushed from the debugger"), std::string::npos) << s.sim;
    const Picture picture = readPng(screen);
    ASSERT_EQ(picture.width, 128u);
    EXPECT_EQ(picture.screenPixel(64, 64), kRed);
    EXPECT_EQ(picture.screenPixel(64, 10), kWhite);
    EXPECT_EQ(s.simExit, 0) << s.simErrors;
}

TEST(GdbSession, BadPacketsGetErrorRepliesAndTheStubGoesOn) {
    TempFolder folder;
    // Long enough that the run cannot end before the interrupt is seen, however late the
    // test gets the processor on a busy machine.
    const auto script = folder.write("cmds.txt", "@pause 1min\nClearLCD\n");
    ChildProcess sim({kSim, firmwarePath().string(), script.string(), "--gdb", "0"});
    const auto listening = sim.waitForLine(
        [](const std::string& line) { return line.rfind("gdb: listening on 127.0.0.1:", 0) == 0; }, after(10s));
    ASSERT_TRUE(listening) << sim.output() << sim.errors();
    RawClient client(std::stoi(listening->substr(listening->rfind(':') + 1)));
    ASSERT_TRUE(client.connected());
    using gdb::framePacket;
    struct Bad {
        std::string sent, reply;
    };
    for (const Bad& bad : std::vector<Bad>{
             {"$m20000000#00", "-"},                             // checksum wrong: NAK, sent again
             {framePacket("m20000000"), "+" + framePacket("E01")},  // no length
             {framePacket("mzz,4"), "+" + framePacket("E01")},
             {framePacket("m30000000,4"), "+" + framePacket("E02")},  // nothing mapped there
             {framePacket("M08006000,2:0000"), "+" + framePacket("E02")},  // flash is not written
             {framePacket("p99"), "+" + framePacket("E03")},
             {framePacket("Z2,08006000,4"), "+" + framePacket("E04")},  // watchpoints are on RAM
             {framePacket("z1,08006000,2"), "+" + framePacket("E04")},  // none set there
             {framePacket("z2,20000000,4"), "+" + framePacket("E04")},
             {framePacket("vFlashErase:08006000,200"), "+" + framePacket("E02")},  // half a block
             {framePacket("vFlashErase:08009c00,800"), "+" + framePacket("E02")},  // past the slot's end
             {framePacket("vFlashWrite:08006000:\x01"), "+" + framePacket("E02")},  // not erased
             {framePacket("vFlashDone"), "+" + framePacket("OK")},                    // nothing to do
             {framePacket(std::string(0x8000, 'm')), "+" + framePacket("E05")},
             {framePacket("vBogus"), "+" + framePacket("")},
         }) {
        client.send(bad.sent);
        std::string reply = client.next();
        if (bad.reply == "-") {
            EXPECT_EQ(reply.substr(0, 1), "-");
            client.send("+");
            continue;
        }
        EXPECT_EQ(reply, bad.reply) << bad.sent.substr(0, 40);
        client.send("+");
    }
    // Still serving: the halt at the entry, then a run interrupted by Ctrl-C, then the end.
    client.send(framePacket("?"));
    EXPECT_EQ(client.next().substr(0, 5), "+$T05");
    client.send("+" + framePacket("c") + std::string(1, gdb::kInterrupt));  // one write: the interrupt comes with it
    const std::string stop = client.next();
    EXPECT_NE(stop.find("$T02"), std::string::npos) << stop;
    client.send("+" + framePacket("k"));
    EXPECT_EQ(sim.waitForExit(after(20s)), 0) << sim.errors();
    EXPECT_NE(sim.output().find("ended: killed by the debugger"), std::string::npos) << sim.output();
}

// Ctrl-C as a front-end gives it: GDB's machine interface, the interrupt while the image runs.
TEST(GdbSession, AnInterruptFromTheClientHaltsTheRunningImage) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "@pause 10s\nClearLCD\n");  // a long idle run
    ChildProcess sim({kSim, firmwarePath().string(), script.string(), "--gdb", "0"});
    const auto listening = sim.waitForLine(
        [](const std::string& line) { return line.rfind("gdb: listening on 127.0.0.1:", 0) == 0; }, after(10s));
    ASSERT_TRUE(listening) << sim.output() << sim.errors();
    ChildProcess gdb({GDB_MULTIARCH, "-nx", "-q", "-iex", "set debuginfod enabled off", "-i=mi",
                      firmwarePath().string()});
    auto ask = [&](const std::string& command, const std::string& answer) {
        gdb.writeInput(command + "\n");
        return gdb.waitForLine([&](const std::string& line) { return line.rfind(answer, 0) == 0; }, after(10s));
    };
    ASSERT_TRUE(ask("-gdb-set mi-async on", "^done")) << gdb.output();
    ASSERT_TRUE(ask("-target-select remote " + listening->substr(listening->rfind(' ') + 1), "^connected"))
        << gdb.output();
    ASSERT_TRUE(ask("-exec-continue", "*running")) << gdb.output();
    std::this_thread::sleep_for(200ms);
    const auto stopped = ask("-exec-interrupt", "*stopped");
    ASSERT_TRUE(stopped) << gdb.output();
    EXPECT_NE(stopped->find("signal-name=\"SIGINT\""), std::string::npos) << *stopped;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*stopped, m, std::regex("addr=\"0x([0-9a-f]+)\""))) << *stopped;
    const auto pc = std::stoul(m[1], nullptr, 16);
    EXPECT_TRUE(pc >= 0x08000000 && pc < 0x0800A000) << *stopped;  // in flash: the image or the host's loop
    ASSERT_TRUE(ask("-interpreter-exec console \"kill\"", "^done")) << gdb.output();
    gdb.writeInput("-gdb-exit\n");
    EXPECT_TRUE(gdb.waitForExit(after(10s)));
    EXPECT_EQ(sim.waitForExit(after(10s)), 0) << sim.errors();
    EXPECT_NE(sim.output().find("ended: killed by the debugger"), std::string::npos) << sim.output();
}

// A GET of the live view's /state, as its page makes it; the body, or empty.
std::string getState(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
        const std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        char buffer[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) break;
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            response.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto body = response.find("\r\n\r\n");
    return response.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos ? response.substr(body + 4) : "";
}

// With the live view too: while the image is halted the page still answers, and shows the
// device standing still.
TEST(GdbSession, TheLiveViewAnswersWhileTheImageIsHalted) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "LineRED(10,20,100,050)\nLineBLUE(10,20,100,050)\n");
    ChildProcess sim({kSim, firmwarePath().string(), script.string(), "--gdb", "0", "--serve", "0"});
    std::optional<std::string> gdbLine, serveLine;
    for (int i = 0; i < 2; ++i) {
        const auto line = sim.waitForLine(
            [](const std::string& l) { return l.rfind("gdb: listening on ", 0) == 0 || l.rfind("serve: http://", 0) == 0; },
            after(10s));
        ASSERT_TRUE(line) << sim.output() << sim.errors();
        (line->rfind("gdb:", 0) == 0 ? gdbLine : serveLine) = line;
    }
    ASSERT_TRUE(gdbLine && serveLine);
    const int servePort = std::stoi(serveLine->substr(serveLine->rfind(':') + 1));
    ChildProcess gdb({GDB_MULTIARCH, "-nx", "-q", "-iex", "set debuginfod enabled off", "-i=mi",
                      firmwarePath().string()});
    auto ask = [&](const std::string& command, const std::string& answer) {
        gdb.writeInput(command + "\n");
        return gdb.waitForLine([&](const std::string& line) { return line.find(answer) != std::string::npos; },
                               after(20s));
    };
    ASSERT_TRUE(ask("-target-select remote " + gdbLine->substr(gdbLine->rfind(' ') + 1), "^connected"))
        << gdb.output();
    ASSERT_TRUE(ask("-break-insert Application.cpp:" + std::to_string(sourceLine("gNext = 0;")), "^done"))
        << gdb.output();
    ASSERT_TRUE(ask("-exec-continue", "reason=\"breakpoint-hit\"")) << gdb.output();
    const nlohmann::json first = nlohmann::json::parse(getState(servePort), nullptr, false);
    std::this_thread::sleep_for(300ms);
    const nlohmann::json second = nlohmann::json::parse(getState(servePort), nullptr, false);
    ASSERT_TRUE(first.is_object() && second.is_object()) << gdb.output();
    EXPECT_EQ(first["phase"], "halted") << "from the stub's halt, not from a quiet page";
    EXPECT_EQ(first["halt"], "halted by the debugger at a breakpoint");
    EXPECT_EQ(first["device_ps"], second["device_ps"]);
    EXPECT_EQ(first["handler_calls"], second["handler_calls"]);
    ASSERT_TRUE(ask("-break-delete", "^done")) << gdb.output();
    // A reset that halts (at once, before the entry's first instruction): the page says so,
    // not that a breakpoint of the client's was hit.
    ASSERT_TRUE(ask("-interpreter-exec console \"monitor reset halt\"", "^done")) << gdb.output();
    const std::string resetHalt = "halted by the debugger before the first instruction of the initialisation entry (reset halt)";
    nlohmann::json reset;
    for (const auto until = after(10s); std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        reset = nlohmann::json::parse(getState(servePort), nullptr, false);
        if (reset.is_object() && reset["phase"] == "halted" && reset["halt"] != first["halt"]) break;
    }
    ASSERT_TRUE(reset.is_object()) << gdb.output();
    EXPECT_EQ(reset["phase"], "halted");
    EXPECT_EQ(reset["halt"], resetHalt);
    ASSERT_TRUE(ask("-exec-continue", "exited-normally")) << gdb.output();
    gdb.writeInput("-gdb-exit\n");
    EXPECT_TRUE(gdb.waitForExit(after(10s)));
    // A run with a script takes its page with it: the simulator ends by itself.
    EXPECT_EQ(sim.waitForExit(after(20s)), 0) << sim.errors();
    EXPECT_NE(sim.output().find("serve: the run is over, and so is the page"), std::string::npos) << sim.output();
    // The reset dropped the call that was taking the first command; the second is drawn.
    EXPECT_NE(sim.output().find("commands: 2 sent, 2 received (NULs taken), 1 drawn"), std::string::npos) << sim.output();
    EXPECT_NE(sim.output().find("started 2 times"), std::string::npos) << sim.output();
}

TEST(GdbSession, ABusyPortEndsTheRunBeforeItStartsWithItsOwnCode) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof where;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&where), &size);
    const std::string port = std::to_string(ntohs(where.sin_port));
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    const Finished run = runProgram({kSim, firmwarePath().string(), script.string(), "--gdb", port});
    ::close(taken);
    EXPECT_EQ(run.exitCode, 12);
    EXPECT_NE(run.errors.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << run.errors;
    EXPECT_EQ(run.output.find("menu:"), std::string::npos) << run.output;
}

TEST(GdbSession, AStopSignalWhileWaitingForTheClientEndsTheRunNormally) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    ChildProcess sim({kSim, firmwarePath().string(), script.string(), "--gdb", "0", "--png",
                      folder.file("s.png").string()});
    ASSERT_TRUE(sim.waitForLine([](const std::string& line) { return line.find("waiting for the client") != std::string::npos; },
                                after(10s)))
        << sim.output();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitForExit(after(10s)), 0) << sim.errors();
    EXPECT_NE(sim.output().find("ended: stopped by a signal"), std::string::npos) << sim.output();
    EXPECT_TRUE(std::filesystem::exists(folder.file("s.png")));
}

}  // namespace
}  // namespace beamdraw::sim::test
