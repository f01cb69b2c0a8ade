// Where beamdraw-sim writes its files, and what it does when it cannot: a picture or
// trace through a link lands in the file the link leads to (the link stays), devices,
// dangling links, the standard output and the run's inputs are refused (also for
// `monitor screen`), and an output that fails (a full disk, a file-size limit) gets its
// exit code and a summary that says so, while the other outputs are still written.
#include "child_process.h"
#include "exit_codes.h"
#include "sim_rig.h"

#include "gdb/packet_codec.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace beamdraw::sim::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSim = BEAMDRAW_SIM;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool isLink(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

// Temporary files of a writer (".name.part-XXXXXX") left anywhere below the folder.
std::vector<fs::path> leftovers(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find(".part-") != std::string::npos) found.push_back(entry.path());
    return found;
}

// A script that keeps the trace busy: every point is a host call, and so is every idle
// button read.
std::string busyScript() {
    std::string script = "ClearLCD\n";
    for (int row = 0; row < 40; ++row) script += "PixelRED(3,,," + std::to_string(row) + ",1,2,3,4,5)\n";
    return script + "LineBLUE(0,0,127,127)\n";
}

struct TargetCase {
    const char* name;
    const char* option;  // --png or --trace
    // Makes the target in the folder (beside the script cmds.txt); gives its path.
    std::function<fs::path(const TempFolder&)> make;
    ExitCode exit;
    const char* says;       // in the errors; "" for a run that writes
    const char* writtenAt;  // the file the output must land in, or nullptr
};

class OutputTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(OutputTarget, LandsWhereTheLinkLeadsOrIsRefusedBeforeTheRun) {
    const TargetCase& c = GetParam();
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\nLineRED(0,0,127,127)\n");
    // A copy of the image: a writer at fault must not destroy the build's own.
    fs::copy_file(firmwarePath(), folder.file("image.elf"));
    fs::create_directory(folder.file("real"));
    const fs::path target = c.make(folder);
    const bool wasLink = isLink(target);
    const Finished run = runProgram({kSim, folder.file("image.elf").string(), script.string(), c.option, target.string()});
    EXPECT_EQ(run.exitCode, toInt(c.exit)) << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    if (c.writtenAt) {
        const fs::path landed = folder.file(c.writtenAt);
        if (std::string(c.option) == "--png") {
            EXPECT_EQ(readPng(landed).screenPixel(64, 64), kRed) << landed;
        } else {
            EXPECT_NE(contents(landed).find("Host_DrawSegment"), std::string::npos) << landed;
        }
    }
    EXPECT_EQ(isLink(target), wasLink) << "a link must stay a link";
    EXPECT_EQ(contents(script), "ClearLCD\nLineRED(0,0,127,127)\n") << "the script is an input";
    EXPECT_EQ(leftovers(folder.path()), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(
    Targets, OutputTarget,
    ::testing::Values(
        TargetCase{"PngThroughALinkToAFile", "--png",
                   [](const TempFolder& f) {
                       f.write("real/screen.png", "an earlier picture");
                       fs::create_symlink("real/screen.png", f.file("link.png"));
                       return f.file("link.png");
                   },
                   ExitCode::Ok, "", "real/screen.png"},
        TargetCase{"TraceThroughALinkToAFile", "--trace",
                   [](const TempFolder& f) {
                       f.write("real/t.jsonl", "");
                       fs::create_symlink(f.file("real/t.jsonl"), f.file("link.jsonl"));
                       return f.file("link.jsonl");
                   },
                   ExitCode::Ok, "", "real/t.jsonl"},
        // As root, renaming onto /dev/stdout replaced it for every process.
        TargetCase{"PngThroughALinkToADevice", "--png",
                   [](const TempFolder& f) {
                       // As root a node of its own (a writer at fault would replace the
                       // machine's /dev/null); a user cannot replace /dev/null.
                       fs::path device = "/dev/null";
                       if (::geteuid() == 0 && ::mknod(f.file("real/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0)
                           device = f.file("real/null");
                       fs::create_symlink(device, f.file("link.png"));
                       return f.file("link.png");
                   },
                   ExitCode::PngFailed, "a link to a character device, not to a regular file", nullptr},
        TargetCase{"PngOnTheStandardOutputPipe", "--png", [](const TempFolder&) { return fs::path("/dev/stdout"); },
                   ExitCode::PngFailed, "a link to a FIFO (named pipe), not to a regular file", nullptr},
        TargetCase{"TraceThroughADanglingLink", "--trace",
                   [](const TempFolder& f) {
                       fs::create_symlink("real/none.jsonl", f.file("link.jsonl"));
                       return f.file("link.jsonl");
                   },
                   ExitCode::TraceFailed, "a link to real/none.jsonl, which does not exist", nullptr},
        TargetCase{"PngThroughALinkToTheScript", "--png",
                   [](const TempFolder& f) {
                       fs::create_symlink(f.file("cmds.txt"), f.file("link.png"));
                       return f.file("link.png");
                   },
                   ExitCode::BadOption, "is the script, which the run reads", nullptr},
        TargetCase{"TraceThroughALinkToTheImage", "--trace",
                   [](const TempFolder& f) {
                       fs::create_symlink(f.file("image.elf"), f.file("link.jsonl"));
                       return f.file("link.jsonl");
                   },
                   ExitCode::BadOption, "is the image, which the run reads", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The program's own standard output as a file: writing the picture there would cut the
// summary off (and renaming onto it leaves the shell writing into a file that is gone).
TEST(OutputTarget, TheFileStandardOutputGoesToIsRefused) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    const auto log = folder.file("run.log");
    const Finished run = runProgram({"/bin/sh", "-c", "exec \"$@\" >\"$0\"", log.string(), kSim,
                                     firmwarePath().string(), script.string(), "--png", log.string()});
    EXPECT_EQ(run.exitCode, toInt(ExitCode::PngFailed)) << run.errors;
    EXPECT_NE(run.errors.find("it is this program's standard output"), std::string::npos) << run.errors;
}

struct FullDiskCase {
    const char* name;
    std::uint64_t fileSizeLimit;  // bytes any file may grow to
    bool trace;
    ExitCode exit;
    std::vector<std::string> says;     // in the errors, in this order
    std::vector<std::string> summary;  // lines of the summary
    bool pictureWritten, traceWritten;
};

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// A file-size limit stands in for a full disk: the write fails with EFBIG as it would
// with ENOSPC. An earlier picture and trace are there before the run.
TEST_P(FullDisk, EachOutputGetsItsCodeAndTheOthersAreStillWritten) {
    const FullDiskCase& c = GetParam();
    TempFolder folder;
    const auto script = folder.write("cmds.txt", busyScript());
    const auto png = folder.write("s.png", "earlier picture");
    const auto trace = folder.write("t.jsonl", "earlier trace\n");
    std::vector<std::string> argv{"/usr/bin/prlimit", "--fsize=" + std::to_string(c.fileSizeLimit), kSim,
                                  firmwarePath().string(), script.string(), "--png", png.string()};
    if (c.trace) argv.insert(argv.end(), {"--trace", trace.string()});
    const Finished run = runProgram(argv, 60s);
    EXPECT_EQ(run.exitCode, toInt(c.exit)) << run.errors;
    std::size_t from = 0;
    for (const std::string& part : c.says) {
        from = run.errors.find(part, from);
        EXPECT_NE(from, std::string::npos) << part << " in\n" << run.errors;
        if (from == std::string::npos) break;
    }
    EXPECT_NE(run.output.find("ended: the script was used up"), std::string::npos) << "the run went on:\n"
                                                                                   << run.output;
    for (const std::string& line : c.summary)
        EXPECT_NE(run.output.find("\n  " + line), std::string::npos) << line << " in\n" << run.output;
    if (c.pictureWritten) {
        EXPECT_EQ(readPng(png).screenPixel(127, 127), kBlue);
    } else {
        EXPECT_EQ(contents(png), "earlier picture");
    }
    if (c.traceWritten) {
        EXPECT_NE(contents(trace).find("Host_DrawSegment"), std::string::npos);
    } else if (c.trace) {
        EXPECT_EQ(contents(trace), "earlier trace\n");
    }
    EXPECT_EQ(leftovers(folder.path()), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FullDisk,
    ::testing::Values(
        // The trace outgrows the limit long before the run ends; the picture fits.
        FullDiskCase{"TraceFailsThePictureIsWritten", 16 * 1024, true, ExitCode::TraceFailed,
                     {"cannot write the trace", "ulimit -f"},
                     {"picture: ", "trace: "},
                     true, false},
        FullDiskCase{"PictureFails", 64, false, ExitCode::PngFailed,
                     {"cannot write the picture", "File too large"},
                     {"picture: "},
                     false, false},
        // Both fail: each has its line, the code is the picture's.
        FullDiskCase{"BothFail", 64, true, ExitCode::PngFailed,
                     {"cannot write the picture", "cannot write the trace"},
                     {"picture: ", "trace: "},
                     false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The summary never names a file as written that was not.
TEST(FullDisk, TheSummarySaysWhichFileWasNotWritten) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", busyScript());
    const auto png = folder.file("s.png"), trace = folder.file("t.jsonl");
    const Finished run = runProgram({"/usr/bin/prlimit", "--fsize=16384", kSim, firmwarePath().string(), script.string(),
                                     "--png", png.string(), "--trace", trace.string()},
                                    60s);
    EXPECT_NE(run.output.find("\n  picture: " + png.string() + "\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\n  trace: " + trace.string() + " NOT written: cannot write the trace"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(trace));
}

// A summary that cannot be printed is a failure of its own, unlike a closed pipe (a stop).
TEST(FullDisk, AStandardOutputThatTakesNothingHasItsCodeAndTheFilesAreWritten) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\nLineRED(0,0,127,127)\n");
    const auto png = folder.file("s.png");
    const Finished run = runProgram({"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh", kSim, firmwarePath().string(),
                                     script.string(), "--png", png.string()});
    EXPECT_EQ(run.exitCode, toInt(ExitCode::OutputFailed)) << run.errors;
    EXPECT_NE(run.errors.find("standard output could not be written (No space left on device)"), std::string::npos)
        << run.errors;
    EXPECT_EQ(readPng(png).screenPixel(64, 64), kRed);
}

// Whatever else goes to standard output (the help, the version, a trace streamed there):
// a full disk is that output's failure with its code, the rest of the run still done; a
// reader that goes away (`| head`) stops the run as a signal does.
struct StandardOutputCase {
    const char* name;
    std::vector<std::string> arguments;  // {script} and {png} stand for the run's files
    const char* into;                    // the shell's words behind the simulator
    int exit;
    const char* says;                    // on standard error
};

void PrintTo(const StandardOutputCase& c, std::ostream* os) { *os << c.name; }

class StandardOutput : public ::testing::TestWithParam<StandardOutputCase> {};

TEST_P(StandardOutput, FailsWithItsCodeOrStopsTheRun) {
    const StandardOutputCase& c = GetParam();
    TempFolder folder;
    // Eight times the busy script: its trace (some 240 KB) more than fills a pipe, so a reader
    // that leaves always leaves before the run's last write, however fast the run.
    std::string busy;
    for (int copy = 0; copy < 8; ++copy) busy += busyScript();
    const auto script = folder.write("cmds.txt", busy);
    const auto png = folder.file("s.png");
    std::vector<std::string> argv{"/bin/bash", "-c", std::string("set -o pipefail; \"$@\" ") + c.into, "sh", kSim};
    for (std::string argument : c.arguments)
        argv.push_back(argument == "{script}" ? script.string() : argument == "{png}" ? png.string() : argument);
    const Finished run = runProgram(argv);
    EXPECT_EQ(run.exitCode, c.exit) << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("unexpected error"), std::string::npos) << run.errors;
    if (std::find(c.arguments.begin(), c.arguments.end(), "{png}") != c.arguments.end()) {
        EXPECT_EQ(readPng(png).width, 128u) << "the other outputs are still written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    FullDisk, StandardOutput,
    ::testing::Values(
        StandardOutputCase{"Help", {"--help"}, ">/dev/full", toInt(ExitCode::OutputFailed),
                           "standard output could not be written (No space left on device): the help is incomplete"},
        StandardOutputCase{"Version", {"--version"}, ">/dev/full", toInt(ExitCode::OutputFailed),
                           "standard output could not be written (No space left on device): the version is incomplete"},
        StandardOutputCase{"TraceStreamed", {"{script}", "-t", "-", "--png", "{png}"}, ">/dev/full",
                           toInt(ExitCode::TraceFailed),
                           "trace: - NOT written: cannot write the trace to standard output (No space left on device)"},
        StandardOutputCase{"TraceStreamedToAReaderThatLeaves", {"{script}", "-t", "-", "--png", "{png}"},
                           "| head -c 100 >/dev/null", 0, "ended: stopped by a signal (SIGPIPE: standard output was closed)"}),
    [](const auto& info) { return std::string(info.param.name); });

// `monitor screen` writes only where a picture may go: never over the running script, the
// image or the run's other outputs, also through a link.
TEST(MonitorScreen, NeverReplacesTheRunsInputsOrOutputs) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    const auto end = folder.file("end.png");
    fs::create_symlink(script, folder.file("link.png"));
    // A copy of the image: a writer at fault must not destroy the build's own.
    const auto image = folder.file("image.elf");
    fs::copy_file(firmwarePath(), image);
    ChildProcess sim({kSim, image.string(), script.string(), "--gdb", "0", "--png", end.string()});
    const auto listening = sim.waitForLine(
        [](const std::string& line) { return line.rfind("gdb: listening on 127.0.0.1:", 0) == 0; }, after(10s));
    ASSERT_TRUE(listening) << sim.output() << sim.errors();
    const int port = std::stoi(listening->substr(listening->rfind(':') + 1));

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    // One monitor command and its reply text (the stub answers a qRcmd with hex).
    const auto monitor = [fd](const std::string& command) -> std::string {
        const std::string packet = gdb::framePacket("qRcmd," + gdb::toHex(command));
        ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const auto dollar = got.find('$');
            const auto hash = got.find('#', dollar == std::string::npos ? 0 : dollar);
            if (dollar != std::string::npos && hash != std::string::npos && got.size() >= hash + 3) {
                ::send(fd, "+", 1, MSG_NOSIGNAL);
                // Replies may be run-length encoded: a path holding "ff" has "6666" in its hex.
                const auto hex = gdb::runLengthDecode(got.substr(dollar + 1, hash - dollar - 1));
                const auto bytes = hex ? gdb::fromHex(*hex) : std::nullopt;
                return bytes ? std::string(bytes->begin(), bytes->end()) : "not hex: " + got;
            }
            pollfd ready{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&ready, 1, 100) < 0) return "no reply: " + got;
            char buffer[512];
            if (ready.revents & POLLIN) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return "closed: " + got;
                got.append(buffer, static_cast<std::size_t>(n));
            }
        }
    };
    for (const auto& [target, says] : {std::pair{script, "it is the script"},
                                       {folder.file("link.png"), "it is the script"},
                                       {image, "it is the image"},
                                       {end, "it is the --png picture"},
                                       {folder.file("now.png"), "screen written to"}}) {
        const std::string reply = monitor("screen " + target.string());
        EXPECT_NE(reply.find(says), std::string::npos) << reply;
    }
    const std::string kill = gdb::framePacket("k");
    ::send(fd, kill.data(), kill.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(sim.waitForExit(after(20s)));
    ::close(fd);
    EXPECT_EQ(contents(script), "ClearLCD\n");
    EXPECT_EQ(contents(image), contents(firmwarePath()));
    EXPECT_TRUE(isLink(folder.file("link.png")));
    EXPECT_EQ(readPng(folder.file("now.png")).width, 128u);
}

}  // namespace
}  // namespace beamdraw::sim::test
