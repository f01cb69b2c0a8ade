// Limits and stop signals hold inside a call into the image too: a handler that loops
// through a host stub is ended by --call-limit, --max-time and SIGINT, SIGTERM and SIGHUP,
// with the picture and trace written; a closed standard output (SIGPIPE) ends the run as a
// stop does; and a call still taking bytes is not cut off as stuck.
#include "child_process.h"
#include "exit_codes.h"
#include "sim_rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <fstream>
#include <thread>

namespace beamdraw::sim::test {
namespace {

using namespace std::chrono_literals;

const std::string kSim = BEAMDRAW_SIM;

std::vector<std::filesystem::path> leftovers(const TempFolder& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        if (entry.path().filename().string().find(".part") != std::string::npos ||
            (entry.path().extension() == ".png" && entry.path().filename() != "s.png"))
            found.push_back(entry.path());
    return found;
}

struct LimitCase {
    const char* name;
    std::vector<std::string> options;
    ExitCode exit;
    const char* says;  // in the output (exit 0) or the errors
};

class LimitsInsideACall : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitsInsideACall, EndTheLoopingHandler) {
    const LimitCase& c = GetParam();
    TempFolder folder;
    std::vector<std::string> argv{kSim, SIM_STUB_LOOP_IMAGE, folder.write("idle.txt", "@pause 10min\n").string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const Finished run = runProgram(argv, 20s);
    EXPECT_EQ(run.exitCode, toInt(c.exit)) << run.output << run.errors;
    const std::string& text = c.exit == ExitCode::Ok ? run.output : run.errors;
    EXPECT_NE(text.find(c.says), std::string::npos) << run.output << run.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitsInsideACall,
    ::testing::Values(LimitCase{"CallLimit", {"--call-limit", "20ms"}, ExitCode::FirmwareFault, "--call-limit, now 20 ms"},
                      LimitCase{"MaxTime", {"--max-time", "20ms"}, ExitCode::Ok, "max time reached inside a call"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

struct SignalCase {
    const char* name;
    int signal;
    const char* says;
};

class SignalsInsideACall : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalsInsideACall, StopTheRunWithItsFilesWritten) {
    const SignalCase& c = GetParam();
    TempFolder folder;
    ChildProcess sim({kSim, SIM_STUB_LOOP_IMAGE, folder.write("idle.txt", "@pause 10min\n").string(), "--png", folder.file("s.png").string(), "--trace",
                      folder.file("t.jsonl").string(), "--call-limit", "10min"});
    ASSERT_TRUE(sim.waitForLine([](const std::string& l) { return l == "menu: Looping"; }, after(10s)))
        << sim.output() << sim.errors();
    sim.waitForLine([](const std::string&) { return false; }, after(200ms));  // now inside the endless call
    const auto signalled = std::chrono::steady_clock::now();
    sim.signal(c.signal);
    const auto exit = sim.waitForExit(after(5s));
    ASSERT_TRUE(exit) << "still running 5 s after " << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s) << "the stop took effect late";
    EXPECT_EQ(*exit, 0) << sim.errors();
    EXPECT_NE(sim.output().find(std::string("ended: stopped by a signal (") + c.says), std::string::npos)
        << sim.output();
    EXPECT_TRUE(std::filesystem::exists(folder.file("s.png")));
    EXPECT_TRUE(std::filesystem::exists(folder.file("t.jsonl")));
    EXPECT_TRUE(leftovers(folder).empty()) << leftovers(folder).front();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalsInsideACall,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT, "SIGINT"},
                                           SignalCase{"SIGTERM", SIGTERM, "SIGTERM"},
                                           SignalCase{"SIGHUP", SIGHUP, "SIGHUP"}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

TEST(ClosedOutput, EndsTheRunAsAStopDoesWithItsFilesWritten) {
    TempFolder folder;
    const std::string command = "( '" + kSim + "' '" + firmwarePath().string() + "' '" + BEAMDRAW_EXAMPLES +
                                "/demo.txt' --echo --png '" + folder.file("s.png").string() + "' --trace '" +
                                folder.file("t.jsonl").string() + "'; echo $? > '" + folder.file("rc").string() +
                                "' ) | head -1";
    const Finished run = runProgram({"/bin/sh", "-c", command}, 30s);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output, "menu: Beamdraw\n");
    std::ifstream rc(folder.file("rc"));
    std::string code;
    std::getline(rc, code);
    EXPECT_EQ(code, "0") << "the simulator must not die of SIGPIPE (141)";
    EXPECT_TRUE(std::filesystem::exists(folder.file("s.png")));
    EXPECT_TRUE(std::filesystem::exists(folder.file("t.jsonl")));
    EXPECT_TRUE(leftovers(folder).empty()) << leftovers(folder).front();
}

// A simulator writing `outputs` to standard output, a pipe of `capacity` bytes (0: the
// system's) that nobody reads, is sent SIGTERM once the pipe is full: its exit status, or
// nullopt if it was still there 10 s later (then killed).
std::optional<int> stopWithAStalledReader(const std::vector<std::string>& outputs, int capacity) {
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    if (capacity > 0) ::fcntl(ends[0], F_SETPIPE_SZ, capacity);
    std::vector<std::string> argv{kSim, firmwarePath().string(), std::string(BEAMDRAW_EXAMPLES) + "/demo.txt"};
    argv.insert(argv.end(), outputs.begin(), outputs.end());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, kSim.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) return std::nullopt;
    // The pipe full: the simulator waits on it.
    const int size = ::fcntl(ends[0], F_GETPIPE_SZ);
    int held = 0;
    for (int i = 0; i < 1000 && held < size; ++i) {
        std::this_thread::sleep_for(10ms);
        ::ioctl(ends[0], FIONREAD, &held);
    }
    EXPECT_EQ(held, size);
    ::kill(child, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        ended = ::waitpid(child, &status, WNOHANG);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(ends[0]);
    if (ended == 0) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A reader that stops reading (a pipe into a program that waits) holds no stop up: the
// trace streamed there waits for room and for the signal together, and the run ends with its
// picture written.
TEST(StalledOutput, DoesNotHoldTheStopSignalUp) {
    TempFolder folder;
    const std::string png = folder.file("s.png").string();
    const auto code = stopWithAStalledReader({"--trace", "-", "--png", png}, 0);
    ASSERT_TRUE(code) << "SIGTERM waited 10 s on a reader that reads nothing";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(std::filesystem::exists(png));
    EXPECT_TRUE(leftovers(folder).empty()) << leftovers(folder).front();
}

// The picture at the end goes the same way: larger than the pipe, it is cut off a second
// after the stop, and the run says it was not written.
TEST(StalledOutput, DoesNotHoldTheStopUpWithThePicture) {
    const auto code = stopWithAStalledReader({"--png", "-", "--scale", "32"}, 4096);
    ASSERT_TRUE(code) << "SIGTERM waited 10 s on a reader that reads nothing";
    EXPECT_EQ(*code, toInt(ExitCode::PngFailed));
}

// 2000 bytes back to back take 260 ms to arrive; the call that takes them is working.
TEST(CallLimit, DoesNotCutOffACallStillTakingBytes) {
    TempFolder folder;
    const SimRun run = simulate(folder, std::string(2000, 'a') + "\n", [](SimConfig& config) {
        config.callLimit = 100 * kMillisecond;
    });
    EXPECT_FALSE(run.report.fault) << *run.report.fault;
    EXPECT_EQ(run.report.link.nulsTaken, 1u);
    EXPECT_EQ(run.report.link.taken, 2001u);
}

}  // namespace
}  // namespace beamdraw::sim::test
