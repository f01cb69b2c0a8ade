// The sender on a serial line, played by a pseudo-terminal the test holds: every byte
// arrives in order when the reader is slow (short writes retried), a device that goes
// away, a port that takes nothing, a stop signal (the port's settings put back), no
// permission; and the simulator's --pty as the device: the sender's own pacing loses
// nothing, a sender that does not pause loses what the device would.
#include "child_process.h"
#include "sim_rig.h"

#include "exit_codes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

namespace beamdraw::send::test {
namespace {

using namespace std::chrono_literals;
using sim::test::after;
using sim::test::ChildProcess;
using sim::test::TempFolder;

// The device's end of a serial line: the master of a pseudo-terminal.
class Line {
public:
    Line() {
        if (::openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) throw std::runtime_error("no pty");
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        // The sender must not inherit our end: the line would never go away.
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    }
    ~Line() {
        closeMaster();
        if (slave_ >= 0) ::close(slave_);
    }
    std::string port() const { return name_; }
    // Reads what has arrived, waiting up to `wait`.
    std::string read(std::chrono::milliseconds wait, std::size_t most = 65536) {
        pollfd watch{master_, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(wait.count())) <= 0) return {};
        std::string bytes(most, '\0');
        const ssize_t n = ::read(master_, bytes.data(), bytes.size());
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    termios settings() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }
    int slave() const { return slave_; }

private:
    int master_ = -1, slave_ = -1;
    char name_[128] = {};
};

// A script of `count` commands and the bytes it puts on the wire.
std::pair<std::filesystem::path, std::string> longScript(const TempFolder& folder, int count) {
    std::string script, wire;
    for (int i = 0; i < count; ++i) {
        const std::string command = "PixelRED(3,,," + std::to_string(i % 128) + ",1,2,3,4,5)";
        script += command + "\n";
        wire += command + '\0';
    }
    return {folder.write("long.txt", script), wire};
}

TEST(SerialPort, ShortWritesAreRetriedUntilEveryByteIsOut) {
    Line line;
    TempFolder folder;
    const auto [script, wire] = longScript(folder, 400);  // several times what the pty buffers
    ChildProcess sender({BEAMDRAW_SEND, "--device", line.port(), "--pause", "0", "script", script.string()});
    std::string got;
    const auto deadline = after(20s);
    while (got.size() < wire.size() && std::chrono::steady_clock::now() < deadline) {
        got += line.read(100ms, 300);  // a slow reader: the sender's writes come back short
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(sender.waitForExit(after(10s)), 0) << sender.errors();
    EXPECT_EQ(got, wire);
    EXPECT_EQ(sender.errors(), "") << "progress shows on a terminal only, not on a pipe";
}

TEST(SerialPort, SetsRawModeAndTheRateAndPutsTheSettingsBack) {
    Line line;
    termios before = line.settings();
    ::cfsetspeed(&before, B9600);
    before.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(::tcsetattr(line.slave(), TCSANOW, &before), 0);
    TempFolder folder;
    const auto [script, wire] = longScript(folder, 400);
    ChildProcess sender({BEAMDRAW_SEND, "--device", line.port(), "script", script.string()});
    // While it sends, the line is raw at 76800 (no standard constant: the speed reads BOTHER).
    std::string got = line.read(5s);
    ASSERT_FALSE(got.empty());
    const termios during = line.settings();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(during.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(::cfgetospeed(&during), B9600);
    sender.signal(SIGINT);
    const auto deadline = after(10s);
    std::optional<int> exit;
    while (!(exit = sender.waitForExit(after(10ms))) && std::chrono::steady_clock::now() < deadline) line.read(10ms);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, toInt(ExitCode::Interrupted)) << sender.errors();
    EXPECT_NE(sender.errors().find("stopped by SIGINT"), std::string::npos) << sender.errors();
    const termios after = line.settings();
    EXPECT_EQ(::cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST(SerialPort, ADeviceThatGoesAwayEndsTheSendWithItsCode) {
    auto line = std::make_unique<Line>();
    TempFolder folder;
    const auto [script, wire] = longScript(folder, 2000);
    ChildProcess sender({BEAMDRAW_SEND, "--device", line->port(), "--pause", "0", "script", script.string()});
    ASSERT_FALSE(line->read(5s).empty());
    line.reset();  // unplugged
    EXPECT_EQ(sender.waitForExit(after(10s)), toInt(ExitCode::DeviceVanished)) << sender.errors();
    EXPECT_NE(sender.errors().find("went away while sending"), std::string::npos) << sender.errors();
}

TEST(SerialPort, APortThatTakesNothingEndsTheSendWithItsCode) {
    Line line;  // nobody reads
    TempFolder folder;
    const auto [script, wire] = longScript(folder, 2000);
    ChildProcess sender({BEAMDRAW_SEND, "--device", line.port(), "--pause", "0", "--write-timeout", "300ms", "script",
                         script.string()});
    EXPECT_EQ(sender.waitForExit(after(10s)), toInt(ExitCode::WriteFailed)) << sender.errors();
    EXPECT_NE(sender.errors().find("took no byte for 300 ms"), std::string::npos) << sender.errors();
}

// The settings a test puts on its line first, so that a restore shows.
termios cookedAt9600(Line& line) {
    termios before = line.settings();
    ::cfsetspeed(&before, B9600);
    before.c_lflag |= ICANON | ECHO;
    ::tcsetattr(line.slave(), TCSANOW, &before);
    return line.settings();
}

bool restored(const termios& now, const termios& before) {
    return ::cfgetospeed(&now) == ::cfgetospeed(&before) && now.c_cflag == before.c_cflag &&
           (now.c_lflag & (ICANON | ECHO)) == (before.c_lflag & (ICANON | ECHO));
}

struct StopCase {
    const char* name;
    int signal;
    bool oneLongCommand;  // stalled inside the command's write; else waiting for the line to drain
    const char* says;
};

class StalledWrite : public ::testing::TestWithParam<StopCase> {};

// A port that takes nothing (nobody reads the line) with a write timeout far away: every
// stop signal a terminal sends ends the send at once with 130, never by the signal, and
// the port's settings are back.
TEST_P(StalledWrite, EndsAtOnceOnAStopSignalWithThePortRestored) {
    Line line;
    const termios before = cookedAt9600(line);
    TempFolder folder;
    const auto script = GetParam().oneLongCommand ? folder.write("one.txt", "Print(1,1," + std::string(200'000, 'x') + ")\n")
                                                  : longScript(folder, 2000).first;
    // With a pause owed behind each command the sender waits for the line to drain first.
    ChildProcess sender({BEAMDRAW_SEND, "--device", line.port(), "--pause", GetParam().oneLongCommand ? "0" : "1ms",
                         "--write-timeout", "60s", "script", script.string()});
    // The pty's buffer fills and the sender stalls, in a write or waiting for the line.
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(sender.waitForExit(after(1ms))) << sender.errors();
    ASSERT_FALSE(restored(line.settings(), before)) << "the port is not set up";
    const auto signalled = std::chrono::steady_clock::now();
    sender.signal(GetParam().signal);
    const auto exit = sender.waitForExit(after(5s));
    ASSERT_TRUE(exit) << "still waiting on the stalled port";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    EXPECT_EQ(*exit, toInt(ExitCode::Interrupted)) << "not death by the signal:\n" << sender.errors();
    EXPECT_NE(sender.errors().find(GetParam().says), std::string::npos) << sender.errors();
    EXPECT_NE(sender.errors().find("the port's settings are restored"), std::string::npos) << sender.errors();
    EXPECT_TRUE(restored(line.settings(), before));
}

INSTANTIATE_TEST_SUITE_P(Signals, StalledWrite,
                         ::testing::Values(StopCase{"Interrupt", SIGINT, true, "stopped by SIGINT while"},
                                           StopCase{"Terminate", SIGTERM, true, "stopped by SIGTERM while"},
                                           StopCase{"HangUp", SIGHUP, true, "took no bytes: "},
                                           StopCase{"Quit", SIGQUIT, true, "stopped by SIGQUIT"},
                                           StopCase{"TerminateWhileTheLineDrains", SIGTERM, false,
                                                    "stopped by SIGTERM after"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-Z: the sender stops with the port's settings put back, and on SIGCONT sets the port
// up again and sends the rest: every byte arrives once, in order.
TEST(SerialPort, SuspendedBySigtstpRestoresThePortAndGoesOnAfterSigcont) {
    Line line;
    const termios before = cookedAt9600(line);
    TempFolder folder;
    const auto [script, wire] = longScript(folder, 300);
    // A pause behind each command keeps the sender at it for a while (with none, all of the
    // script would go into the terminal's buffer at once, before the stop comes).
    ChildProcess sender({BEAMDRAW_SEND, "--device", line.port(), "--pause", "2ms", "script", script.string()});
    std::string got = line.read(5s, 200);
    ASSERT_FALSE(got.empty());
    sender.signal(SIGTSTP);
    // It drains what it wrote, restores the settings, and stops.
    auto deadline = after(10s);
    while (!restored(line.settings(), before) && std::chrono::steady_clock::now() < deadline) got += line.read(5ms);
    ASSERT_TRUE(restored(line.settings(), before)) << "suspended with the port still raw";
    std::this_thread::sleep_for(200ms);
    got += line.read(50ms);
    const std::size_t whileStopped = got.size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(line.read(50ms), "") << "a stopped sender writes nothing";
    EXPECT_LT(whileStopped, wire.size());
    sender.signal(SIGCONT);
    deadline = after(20s);
    while (got.size() < wire.size() && std::chrono::steady_clock::now() < deadline) {
        got += line.read(50ms);
        if (got.size() > whileStopped) {
            EXPECT_FALSE(restored(line.settings(), before)) << "raw again while it sends";
        }
    }
    EXPECT_EQ(sender.waitForExit(after(10s)), 0) << sender.errors();
    EXPECT_EQ(got, wire);
    EXPECT_TRUE(restored(line.settings(), before));
}

// --dry-run into a reader that stopped reading: a stop still ends the send at once.
TEST(StandardOutputSink, AStalledReaderDoesNotHoldAStopSignalUp) {
    TempFolder folder;
    const auto [script, wire] = longScript(folder, 5000);  // far more than a pipe holds
    const auto fifo = folder.file("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // open, never read
    ASSERT_GE(reader, 0);
    ChildProcess sender({"/bin/sh", "-c", "exec \"$@\" >\"$0\"", fifo.string(), BEAMDRAW_SEND, "--dry-run", "script",
                         script.string()});
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(sender.waitForExit(after(1ms))) << sender.errors();
    sender.signal(SIGTERM);
    EXPECT_EQ(sender.waitForExit(after(5s)), toInt(ExitCode::Interrupted)) << sender.errors();
    EXPECT_NE(sender.errors().find("stopped by SIGTERM"), std::string::npos) << sender.errors();
    ::close(reader);
}

TEST(SerialPort, NoPermissionIsSaidSo) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to open the port as another user";
    Line line;
    ASSERT_EQ(::chmod(line.port().c_str(), 0600), 0);
    const auto run = sim::test::runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            BEAMDRAW_SEND, "--device", line.port(), "clear"});
    EXPECT_EQ(run.exitCode, toInt(ExitCode::PermissionDenied)) << run.errors;
    EXPECT_NE(run.errors.find("permission denied"), std::string::npos) << run.errors;
}

// Two senders on one port would interleave their bytes: the second is refused while the
// first holds the port, and the port is free again once the first has ended.
TEST(SerialPort, APortInUseIsRefusedAndFreedWhenItsHolderEnds) {
    Line line;
    TempFolder folder;
    {  // another program holds the lock: the port is refused before its settings are touched
        const int holder = ::open(line.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        const termios before = line.settings();
        const auto refused = sim::test::runProgram({BEAMDRAW_SEND, "--device", line.port(), "clear"});
        EXPECT_EQ(refused.exitCode, toInt(ExitCode::PortBusy)) << refused.errors;
        EXPECT_NE(refused.errors.find("holds its lock"), std::string::npos) << refused.errors;
        EXPECT_EQ(line.settings().c_lflag, before.c_lflag) << "still as the holder left it (not raw)";
        ::close(holder);
    }
    const auto [script, wire] = longScript(folder, 400);
    // The first takes more than the pty holds, and waits for a reader that does not come.
    ChildProcess first({BEAMDRAW_SEND, "--device", line.port(), "--pause", "0", "script", script.string()});
    std::string got;
    const auto started = after(10s);
    while (got.empty() && std::chrono::steady_clock::now() < started) got += line.read(100ms, 1);
    ASSERT_FALSE(got.empty()) << "the first sender never started: " << first.errors();

    const auto second = sim::test::runProgram({BEAMDRAW_SEND, "--device", line.port(), "clear"});
    EXPECT_EQ(second.exitCode, toInt(ExitCode::PortBusy)) << second.errors;
    EXPECT_NE(second.errors.find("holds its lock"), std::string::npos) << second.errors;

    const auto deadline = after(20s);
    while (got.size() < wire.size() && std::chrono::steady_clock::now() < deadline) got += line.read(100ms);
    ASSERT_EQ(first.waitForExit(after(10s)), 0) << first.errors();
    EXPECT_EQ(got.size(), wire.size());
    EXPECT_TRUE(got == wire) << "nothing of the refused sender's reaches the line";

    const auto third = sim::test::runProgram({BEAMDRAW_SEND, "--device", line.port(), "clear"});
    EXPECT_EQ(third.exitCode, 0) << third.errors;
    EXPECT_EQ(line.read(2s), std::string("ClearLCD") + '\0');
}

// A port another program holds in exclusive mode (TIOCEXCL): its open fails (EBUSY) but for
// root, who is refused all the same (a sudo'd sender is common). The port's settings are
// left as they were.
TEST(SerialPort, APortHeldForItselfIsInUseForRootToo) {
    Line line;
    ASSERT_EQ(::chmod(line.port().c_str(), 0666), 0);
    ASSERT_EQ(::ioctl(line.slave(), TIOCEXCL), 0);
    const termios before = line.settings();
    std::vector<std::vector<std::string>> senders{{BEAMDRAW_SEND, "--device", line.port(), "clear"}};
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0)  // and as another user
        senders.push_back({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BEAMDRAW_SEND,
                           "--device", line.port(), "clear"});
    for (const auto& sender : senders) {
        SCOPED_TRACE(sender.front());
        const auto run = sim::test::runProgram(sender);
        EXPECT_EQ(run.exitCode, toInt(ExitCode::PortBusy)) << run.errors;
        EXPECT_NE(run.errors.find("holds it for itself"), std::string::npos) << run.errors;
        EXPECT_EQ(line.read(200ms), "") << "nothing reaches the line";
        const termios after = line.settings();
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    }
}

// Standard descriptors closed by whoever started the sender (`>&-`, cron, a daemon) are
// never taken by what it opens next: its messages never go onto the line as commands, a dry
// run does not write into a signal descriptor and wait on it, and a closed standard input is
// no empty script.
TEST(StandardDescriptors, ClosedOnesStayClosedToWhatTheSenderOpens) {
    Line line;
    const std::string send = std::string("exec ") + BEAMDRAW_SEND;
    struct Case {
        std::string shell;
        int exitCode;
    };
    const Case cases[] = {
        {send + " --device " + line.port() + " -v text 1 1 hello 1>&- 2>&-", 0},
        {send + " --dry-run clear >&-", toInt(ExitCode::OutputFailed)},
        {send + " --dry-run script - <&-", toInt(ExitCode::BadScript)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell);
        const auto run = sim::test::runProgram({"/bin/sh", "-c", c.shell});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.errors;
    }
    EXPECT_EQ(line.read(1s), std::string("Print(1,1,hello)") + '\0') << "the command, and nothing of the messages";
}

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

// The simulator's --pty as the device: its bytes enter the line as they arrive, nothing
// added, so what is lost is what the device would lose with that sender.
struct PtySend {
    const char* name;
    std::vector<std::string> simOptions;
    std::vector<std::string> sendOptions;  // before the subcommand
    std::string script;                    // "demo", or the lines of a script
    bool loses;                            // the device loses bytes with this sender
};

void PrintTo(const PtySend& c, std::ostream* os) { *os << c.name; }

std::string twentyClears() {
    std::string script;
    for (int i = 0; i < 20; ++i) script += "ClearLCD\n";
    return script;
}

class SenderToSimulator : public ::testing::TestWithParam<PtySend> {};

TEST_P(SenderToSimulator, LosesWhatTheDeviceWouldLoseAndNothingElse) {
    const PtySend& c = GetParam();
    TempFolder folder;
    const std::filesystem::path script =
        c.script == "demo" ? std::filesystem::path(BEAMDRAW_EXAMPLES) / "demo.txt" : folder.write("s.txt", c.script);
    // The commands the script sends: its lines other than comments, pauses and blanks.
    unsigned commands = 0;
    std::ifstream lines(script);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#' && line[0] != '@') ++commands;

    std::vector<std::string> simArgv{BEAMDRAW_SIM, sim::test::firmwarePath().string(), "--pty", "--no-echo",
                                     "--max-time", "120s"};
    simArgv.insert(simArgv.end(), c.simOptions.begin(), c.simOptions.end());
    ChildProcess sim(simArgv);
    const auto ptyLine = sim.waitForLine([](const std::string& l) { return startsWith(l, "pty: "); }, after(10s));
    ASSERT_TRUE(ptyLine) << sim.output() << sim.errors();
    std::vector<std::string> sendArgv{BEAMDRAW_SEND, "--device", ptyLine->substr(5)};
    sendArgv.insert(sendArgv.end(), c.sendOptions.begin(), c.sendOptions.end());
    sendArgv.insert(sendArgv.end(), {"script", script.string()});
    const auto sent = sim::test::runProgram(sendArgv, 60s);
    ASSERT_EQ(sent.exitCode, 0) << sent.errors;
    std::this_thread::sleep_for(300ms);  // the last command drawn (the device runs at the wall clock's pace)
    sim.writeInput("\n");  // the button key ends the run
    const auto exit = sim.waitForExit(after(20s));
    ASSERT_TRUE(exit) << sim.output();

    std::smatch counts;
    ASSERT_TRUE(std::regex_search(sim.output(), counts,
                                  std::regex(R"(commands: (\d+) sent, (\d+) received \(NULs taken\), (\d+) drawn)")))
        << sim.output();
    EXPECT_EQ(std::stoul(counts[1]), commands) << sim.output();
    std::smatch bytes;
    ASSERT_TRUE(std::regex_search(sim.output(), bytes, std::regex(R"(bytes: \d+ sent, \d+ taken by the firmware, (\d+) lost to overrun)")));
    const unsigned lost = std::stoul(bytes[1]);
    if (c.loses) {
        EXPECT_GT(lost, 0u) << "the device loses bytes to a sender that does not pause:\n" << sim.output();
        EXPECT_LT(std::stoul(counts[3]), commands) << "and draws fewer commands";
        EXPECT_EQ(*exit, 13) << "the loss exit code";
        // The advice is for the terminal's writer: the script pacing options do not reach it.
        EXPECT_NE(sim.output().find("overrun: "), std::string::npos) << sim.output();
        EXPECT_NE(sim.output().find("the program writing to the pseudo-terminal"), std::string::npos) << sim.output();
        EXPECT_EQ(sim.output().find("--pacing auto"), std::string::npos) << sim.output();
    } else {
        EXPECT_EQ(lost, 0u) << sim.output() << sim.errors();
        EXPECT_EQ(std::stoul(counts[2]), commands) << sim.output();
        EXPECT_EQ(std::stoul(counts[3]), commands) << sim.output();
        EXPECT_EQ(*exit, 0) << sim.errors();
    }
    const bool repaced = std::find(c.simOptions.begin(), c.simOptions.end(), "--repace-pty") != c.simOptions.end();
    EXPECT_EQ(sim.output().find("pty: re-paced by the simulator") != std::string::npos, repaced) << sim.output();
}

INSTANTIATE_TEST_SUITE_P(
    Pacing, SenderToSimulator,
    ::testing::Values(PtySend{"TheDemoPacedAsTheSenderPaces", {}, {}, "demo", false},
                      PtySend{"ClearsPacedAsTheSenderPaces", {}, {}, twentyClears(), false},
                      // A fill takes 2 ms, a ClearLCD 1.2 ms on the line: the next one's bytes
                      // arrive while the screen is filled.
                      PtySend{"ClearsBackToBack", {}, {"--pause", "0"}, twentyClears(), true},
                      PtySend{"ClearsBackToBackRepacedByTheSimulator", {"--repace-pty"}, {"--pause", "0"},
                              twentyClears(), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace beamdraw::send::test
