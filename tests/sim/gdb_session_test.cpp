// beamdraw-sim --gdb in a session that stays open: the README's session run as written (a
// rebuilt image loaded, the application started again, the same command drawn the new way),
// a probe and a second client, clients that stop reading, and the monitor commands that start
// the application again.
//
// The rebuilt image is the firmware fixture RedAsBlue.elf (the same sources, RED drawing
// blue); what a screen must show comes from the commands' coordinates and that fixture's one
// change, not from the simulator.
#include "child_process.h"
#include "gdb_client.h"
#include "sim_rig.h"

#include "emu/loader/elf_image.h"
#include "gdb/packet_codec.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace beamdraw::sim::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kRebuilt = std::filesystem::path(BEAMDRAW_FIRMWARE_DIR) / "RedAsBlue.elf";

// The README's GDB session: its ```gdb block.
std::string readmeSession() {
    std::ifstream in(README);
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```gdb") {
            inside = true;
            continue;
        }
        if (inside && line == "```") return block;
        if (inside) block += line + "\n";
    }
    ADD_FAILURE() << "README.md has no ```gdb block";
    return {};
}

// Replaces the one line that is exactly `line` (the test needs it there to stand in for it).
void replaceLine(std::string& text, const std::string& line, const std::string& by) {
    const std::string whole = "\n" + line + "\n";
    const auto at = ("\n" + text).find(whole);
    ASSERT_NE(at, std::string::npos) << "the README's session has no line '" << line << "'";
    text.replace(at, line.size(), by);
}

bool hasBacktraceEndingAtTaveloOS(const std::string& gdb) {
    return std::regex_search(gdb, std::regex("#1  0x[0-9a-f]+ in TaveloOS \\(\\)")) &&
           gdb.find("corrupt stack") == std::string::npos;
}

// The README's session, with the simulator on a copy of the image that the "rebuild" replaces
// by the rebuilt one; then a port probe, and a second client that finds the device halted.
TEST(GdbReadmeSession, RebuildLoadResetAndReconnect) {
    TempFolder folder;
    const auto image = folder.file("Beamdraw.elf");
    std::filesystem::copy_file(firmwarePath(), image);
    const std::string rebuiltId = emu::ElfImage::load(kRebuilt).buildId();
    ChildProcess sim({BEAMDRAW_SIM, image.string(), "--gdb", "0", "--png", folder.file("end.png").string()});
    const int port = listeningPort(sim);
    ASSERT_NE(port, 0) << sim.output() << sim.errors();

    std::string session = readmeSession();
    replaceLine(session, "target remote :3333", "target remote 127.0.0.1:" + std::to_string(port));
    replaceLine(session, "shell make firmware", "shell cp " + kRebuilt.string() + " " + image.string());
    replaceLine(session, "file build/firmware/Beamdraw.elf", "file " + image.string());
    replaceLine(session, "monitor screen before.png", "monitor screen " + folder.file("before.png").string());
    replaceLine(session, "monitor screen after.png", "monitor screen " + folder.file("after.png").string());
    const auto script = folder.write("session.gdb", session);
    const Finished gdb = runProgram({GDB_MULTIARCH, "-batch", "-nx", "-iex", "set debuginfod enabled off", "-ex",
                                     "set pagination off", "-x", script.string(), image.string()},
                                    60s);
    const std::string& said = gdb.output + gdb.errors;
    EXPECT_TRUE(hasBacktraceEndingAtTaveloOS(said)) << said;
    EXPECT_NE(said.find("Old value = 0\nNew value = 1\n"), std::string::npos) << said;
    EXPECT_NE(said.find("Value returned is $2 = MENU_CONTINUE"), std::string::npos) << "finish returned:\n" << said;
    EXPECT_NE(said.find("<gCommand>:\t\"LineRED(10,20,100,050)\""), std::string::npos) << said;
    EXPECT_NE(said.find("Start address 0x"), std::string::npos) << "load wrote the image:\n" << said;
    EXPECT_NE(said.find("halted before the first instruction"), std::string::npos) << said;
    // GDB read the rebuilt image's symbols: its watchpoint stops in the rebuilt sources.
    EXPECT_NE(said.find("red_as_blue/Application.cpp:"), std::string::npos) << said;
    EXPECT_NE(said.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << said;

    // The same command, drawn first by the image the run started with, then by the rebuilt one.
    const Picture drawnFirst = readPng(folder.file("before.png")), drawnAgain = readPng(folder.file("after.png"));
    ASSERT_EQ(drawnFirst.width, 128u);
    ASSERT_EQ(drawnAgain.width, 128u);
    for (const auto& [x, y] : {std::pair{10u, 20u}, {100u, 50u}}) {
        EXPECT_EQ(drawnFirst.screenPixel(x, y), kRed) << x << "," << y;
        EXPECT_EQ(drawnAgain.screenPixel(x, y), kBlue) << x << "," << y;
    }

    { RawClient probe(port); }  // connects and goes: takes nothing
    const Finished second = gdbBatch(port, {"backtrace", "monitor press", "continue"}, image);
    EXPECT_TRUE(hasBacktraceEndingAtTaveloOS(second.output + second.errors) ||
                (second.output + second.errors).find("#0  Application_Handler") != std::string::npos)
        << second.output << second.errors;
    EXPECT_NE(second.output.find("exited normally"), std::string::npos) << second.output << second.errors;

    EXPECT_EQ(sim.waitForExit(after(20s)), 0) << sim.errors();
    const std::string& printedBySim = sim.output();
    EXPECT_NE(printedBySim.find("gdb: the client loaded " + image.string() + ", build ID " + rebuiltId),
              std::string::npos)
        << printedBySim;
    EXPECT_NE(printedBySim.find("gdb: the client detached; the run goes on"), std::string::npos) << printedBySim;
    EXPECT_NE(printedBySim.find("gdb: client attached; the device halts for it"), std::string::npos) << printedBySim;
    EXPECT_TRUE(std::regex_search(printedBySim, std::regex("then: " + image.string() + ", build ID " + rebuiltId +
                                                           ", loaded by the debugger at [^\\n]+ device time\\n")))
        << printedBySim;
    EXPECT_NE(printedBySim.find("started 2 times"), std::string::npos) << printedBySim;
    EXPECT_NE(printedBySim.find("commands: 2 sent, 2 received (NULs taken), 2 drawn"), std::string::npos)
        << printedBySim;
    EXPECT_EQ(readPng(folder.file("end.png")).screenPixel(100, 50), kBlue);
}

// One client at a time: a second GDB is told why, and the first goes on as before.
TEST(GdbClients, ASecondClientIsRefusedWithAReason) {
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--gdb", "0"});
    const int port = listeningPort(sim);
    ASSERT_NE(port, 0) << sim.output() << sim.errors();
    RawClient first(port);
    first.send("+" + gdb::framePacket("?"));
    EXPECT_EQ(first.next().substr(0, 5), "+$T05");
    const Finished second = gdbBatch(port, {"info registers pc"}, firmwarePath());
    EXPECT_NE((second.output + second.errors).find("Remote failure reply: E.another GDB client holds this target"),
              std::string::npos)
        << second.output << second.errors;
    first.send("+" + gdb::framePacket("m20000000,4"));
    EXPECT_EQ(first.next(), "+" + gdb::framePacket(gdb::runLengthEncode("00000000")));
    first.send("+" + gdb::framePacket("k"));
    EXPECT_EQ(sim.waitForExit(after(20s)), 0) << sim.errors();
    EXPECT_NE(sim.output().find("ended: killed by the debugger"), std::string::npos) << sim.output();
}

// The device stands still while it waits for its first client: in real time, the run's
// device time starts when the client lets it go, not when the simulator began to wait.
TEST(GdbClients, TheWaitForTheFirstClientIsNoDeviceTime) {
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--realtime", "--max-time", "1s", "--gdb", "0"});
    const int port = listeningPort(sim);
    ASSERT_NE(port, 0) << sim.output() << sim.errors();
    std::this_thread::sleep_for(1500ms);  // nobody attaches yet
    const Finished client = gdbBatch(port, {"detach"}, firmwarePath());
    ASSERT_NE(client.output.find("detached"), std::string::npos) << client.output << client.errors;
    const auto letGo = std::chrono::steady_clock::now();
    EXPECT_EQ(sim.waitForExit(after(20s)), 0) << sim.errors();
    // A busy machine only makes the run longer.
    EXPECT_GE(std::chrono::steady_clock::now() - letGo, 800ms) << "the device raced through the wait:\n" << sim.output();
}

// A client that asks for a big reply and then floods NAKs without ever reading: the
// simulator would block in send() for good; it drops the client instead and the run goes on
// (or a stop signal ends it at once).
void floodUntilDropped(ChildProcess& sim, RawClient& client, bool thenStop) {
    client.send("+" + gdb::framePacket("?"));
    client.send(gdb::framePacket("m20000000,2000"));  // 16 KB of reply, asked again by every NAK
    const std::string naks(64 * 1024, '-');
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && client.offer(naks)) {
        if (thenStop) {
            sim.signal(SIGTERM);
            return;
        }
        if (sim.waitForLine([](const std::string& line) { return line.find("gdb: the client dropped") == 0; },
                            after(50ms)))
            return;
    }
}

TEST(GdbClients, AClientThatStopsReadingIsDroppedAndTheRunGoesOn) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), script.string(), "--gdb", "0"});
    const int port = listeningPort(sim);
    ASSERT_NE(port, 0) << sim.output() << sim.errors();
    RawClient client(port);
    floodUntilDropped(sim, client, false);
    EXPECT_EQ(sim.waitForExit(after(20s)), 0) << sim.errors();
    EXPECT_TRUE(std::regex_search(sim.output(), std::regex("gdb: the client dropped: it (let [0-9]+ bytes of replies "
                                                           "pile up unread|took none of)[^\\n]*stopped reading[^\\n]*; "
                                                           "the run goes on")))
        << sim.output();
    EXPECT_NE(sim.output().find("commands: 1 sent, 1 received (NULs taken), 1 drawn"), std::string::npos)
        << sim.output();
}

TEST(GdbClients, AStopSignalEndsTheRunWhateverTheClientDoes) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "@pause 60s\nClearLCD\n");
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), script.string(), "--gdb", "0"});
    const int port = listeningPort(sim);
    ASSERT_NE(port, 0) << sim.output() << sim.errors();
    RawClient client(port);
    floodUntilDropped(sim, client, true);
    // Blocked in a send, the simulator would ignore the signal for good.
    EXPECT_EQ(sim.waitForExit(after(10s)), 0) << sim.errors();
    EXPECT_NE(sim.output().find("ended: stopped by a signal"), std::string::npos) << sim.output();
}

// monitor send at the first halt, before the application is up: the command waits for the
// receiver as the script's sender does, and arrives whole (its first byte not lost).
TEST(GdbMonitor, SendAtTheFirstHaltWaitsForTheApplication) {
    const int completion = sourceLine("gNext = 0;");
    const GdbRun s = debug({}, {"monitor send LineRED(0,0,127,127)", "break Application.cpp:" + std::to_string(completion),
                                "continue", "x/s gCommand", "delete", "monitor press", "continue"});
    EXPECT_NE(s.gdb.find("queued 21 bytes (the text and its NUL): the sender starts once the application is up"),
              std::string::npos)
        << s.gdb;
    EXPECT_NE(s.gdb.find("<gCommand>:\t\"LineRED(0,0,127,127)\""), std::string::npos) << s.gdb;
    EXPECT_EQ(s.simExit, 0) << s.simErrors;
    EXPECT_NE(s.sim.find("bytes: 21 sent, 21 taken by the firmware, 0 lost"), std::string::npos) << s.sim;
}

// A client that sends and sends while it holds the device never lets it take the bytes: past
// 10 s of the line's time queued, monitor send refuses (and the run goes on as before).
TEST(GdbMonitor, SendIsBoundedByWhatTheLinkHasQueued) {
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--gdb", "0"});
    const int port = listeningPort(sim);
    ASSERT_NE(port, 0) << sim.output() << sim.errors();
    RawClient client(port);
    const std::string command = gdb::framePacket("qRcmd," + gdb::toHex("send " + std::string(7000, 'A')));
    // 7001 bytes a command, 911.6 ms of the line at 76800 baud: the eleventh would pass 10 s.
    int queued = 0;
    std::string reply;
    for (int i = 0; i < 12; ++i) {
        client.send("+" + command);
        reply = client.next();
        const auto text = gdb::fromHex(reply.substr(2, reply.find('#') - 2));
        ASSERT_TRUE(text) << reply;
        reply.assign(text->begin(), text->end());
        if (reply.find("refused") != std::string::npos) break;
        ++queued;
    }
    EXPECT_EQ(queued, 10) << reply;
    EXPECT_NE(reply.find("send: refused, the link has more than 10 s of bytes queued already"), std::string::npos)
        << reply;
    client.send("+" + gdb::framePacket("k"));
    EXPECT_EQ(sim.waitForExit(after(20s)), 0) << sim.errors();
}

// monitor reset while halted in a handler call: the call is dropped, and when the CPU runs on
// the host starts the application afresh (a breakpoint at the entry stops there), whose
// start-up restores the data image and zeroes its RAM, whatever the client wrote there.
TEST(GdbMonitor, ResetStartsTheApplicationAgainWithFreshRam) {
    const GdbRun s = debug({}, {"monitor help", "break Application_Handler", "continue", "set var gNext = 7",
                                "set var gCommand[0] = 88", "delete", "break Application_Entry", "monitor reset",
                                "continue", "backtrace", "delete", "break Application_Ini", "continue", "print gNext",
                                "print gCommand[0]", "delete", "monitor press", "continue"});
    for (const char* line : {"  reset            start the application again", "  reset halt       the same, halted"})
        EXPECT_NE(s.gdb.find(line), std::string::npos) << s.gdb;
    EXPECT_NE(s.gdb.find("starts again as TaveloOS starts it when the CPU runs on"), std::string::npos) << s.gdb;
    EXPECT_NE(s.gdb.find("Breakpoint 2, Application_Entry ()"), std::string::npos) << s.gdb;
    EXPECT_NE(s.gdb.find("$1 = 0\n"), std::string::npos) << "gNext zeroed:\n" << s.gdb;
    EXPECT_NE(s.gdb.find("$2 = 0 '\\000'"), std::string::npos) << "gCommand's data image copied:\n" << s.gdb;
    EXPECT_EQ(s.simExit, 0) << s.simErrors;
    EXPECT_NE(s.sim.find("started 2 times, left 1"), std::string::npos) << s.sim;
}

}  // namespace
}  // namespace beamdraw::sim::test
