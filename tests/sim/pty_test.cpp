// A real serial client (Debian's socat) writes commands into the simulator's
// pseudo-terminal while it runs; the simulator takes them in real time, draws them, and
// ends when the button key (a line on its standard input) is hit. socat writes them back to
// back, as no sender for the device may: with --repace-pty the simulator adds the pauses.
#include "child_process.h"
#include "pty_link.h"
#include "sim_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

namespace beamdraw::sim::test {
namespace {

using namespace std::chrono_literals;

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

TEST(Pty, ASerialClientDrawsThroughThePseudoTerminal) {
    const std::string socat = SOCAT;
    if (socat.empty()) GTEST_SKIP() << "socat is not installed (scripts/install-deps.sh installs it)";
    TempFolder folder;
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--pty", "--repace-pty", "--pause-after-nul", "5ms", "--png",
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
    EXPECT_NE(sim.output().find("pty: re-paced by the simulator (--repace-pty)"), std::string::npos)
        << "the summary says the simulator flattered the sender:\n" << sim.output();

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


// --pty-link: a fixed path for the terminal, made only where nothing of anyone else's stands.
struct LinkCase {
    const char* name;
    std::function<std::filesystem::path(const TempFolder&)> prepare;  // the path, with what stands there
    const char* refusal;  // empty: the link is made
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class PtyLinks : public ::testing::TestWithParam<LinkCase> {};

// A terminal in use that the test holds, as another simulator would.
class HeldTerminal {
public:
    HeldTerminal() { ::openpty(&master_, &slave_, name_, nullptr, nullptr); }
    ~HeldTerminal() {
        ::close(master_);
        ::close(slave_);
    }
    std::string name() const { return name_; }

private:
    int master_ = -1, slave_ = -1;
    char name_[128] = {};
};

std::string targetOf(const std::filesystem::path& link) {
    std::error_code error;
    return std::filesystem::read_symlink(link, error).string();
}

TEST_P(PtyLinks, AreMadeOnlyWhereNothingOfAnyoneElsesStands) {
    const LinkCase& c = GetParam();
    TempFolder folder;
    const std::filesystem::path path = c.prepare(folder);
    std::error_code error;
    const bool stoodThere = std::filesystem::is_symlink(path, error) || std::filesystem::exists(path, error);
    const std::string before = targetOf(path);
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--pty-link", path.string()});
    if (*c.refusal != '\0') {
        const auto exit = sim.waitForExit(after(10s));
        ASSERT_TRUE(exit);
        EXPECT_EQ(*exit, 11) << sim.errors();
        EXPECT_NE(sim.errors().find(c.refusal), std::string::npos) << sim.errors();
        EXPECT_EQ(std::filesystem::is_symlink(path, error) || std::filesystem::exists(path, error), stoodThere);
        EXPECT_EQ(targetOf(path), before) << "what stood there is left as it was";
        return;
    }
    const auto ptyLine = sim.waitForLine([](const std::string& l) { return startsWith(l, "pty: "); }, after(10s));
    ASSERT_TRUE(ptyLine) << sim.output() << sim.errors();
    ASSERT_TRUE(sim.waitForLine([](const std::string& l) { return startsWith(l, "pty link: "); }, after(10s)));
    EXPECT_EQ(targetOf(path), ptyLine->substr(5)) << "the link points at the run's terminal";
    {
        // A sender that only knows the fixed path reaches the device.
        const int port = ::open(path.c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(port, 0);
        ASSERT_EQ(::write(port, "ClearLCD", 9), 9);
        ::close(port);
    }
    EXPECT_TRUE(sim.waitForLine([](const std::string& l) { return l == "received: ClearLCD"; }, after(10s)))
        << sim.output();
    sim.signal(SIGTERM);
    const auto exit = sim.waitForExit(after(10s));
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << sim.errors();
    EXPECT_FALSE(std::filesystem::is_symlink(path, error)) << "removed at the end of the run";
}

// The link a killed run left usually points at the very terminal this run gets: the kernel
// hands the killed run's number out again, to the next terminal opened.
TEST(Pty, ALinkLeftToTheNumberThisRunGotIsTakenOver) {
    TempFolder folder;
    const HeldTerminal mine;  // the run's terminal, under the number the killed run had
    std::filesystem::create_symlink(mine.name(), folder.file("beamdraw-pty"));
    {
        const PtyLink link(folder.file("beamdraw-pty"), mine.name());
        EXPECT_EQ(targetOf(folder.file("beamdraw-pty")), mine.name());
    }
    std::error_code error;
    EXPECT_FALSE(std::filesystem::is_symlink(folder.file("beamdraw-pty"), error)) << "removed at the end of the run";
}

INSTANTIATE_TEST_SUITE_P(
    Pty, PtyLinks,
    ::testing::Values(
        LinkCase{"WhereNothingStands", [](const TempFolder& f) { return f.file("beamdraw-pty"); }, ""},
        LinkCase{"OverTheStaleLinkOfAKilledRun",
                 [](const TempFolder& f) {
                     std::filesystem::create_symlink("/dev/pts/999999", f.file("beamdraw-pty"));
                     return f.file("beamdraw-pty");
                 },
                 ""},
        LinkCase{"NotOverAFile", [](const TempFolder& f) { return f.write("beamdraw-pty", "mine\n"); },
                 "something other than a link stands there"},
        LinkCase{"NotOverALinkToAFile",
                 [](const TempFolder& f) {
                     std::filesystem::create_symlink(f.write("notes.txt", "mine\n"), f.file("beamdraw-pty"));
                     return f.file("beamdraw-pty");
                 },
                 "not one a simulator left behind"},
        LinkCase{"NotOverALinkToATerminalInUse",
                 [](const TempFolder& f) {
                     static HeldTerminal held;  // in use for the whole test
                     std::filesystem::create_symlink(held.name(), f.file("beamdraw-pty"));
                     return f.file("beamdraw-pty");
                 },
                 "a terminal in use"},
        LinkCase{"NotIntoAFolderThatIsNotThere", [](const TempFolder& f) { return f.file("no/such/folder/pty"); },
                 "its folder does not exist"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace beamdraw::sim::test
