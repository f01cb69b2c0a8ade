// beamdraw-sim --reload under a running script: a rebuilt image written over the image file
// (or into its folder made anew by a clean build) is started as TaveloOS starts an
// application, and the script goes on into it; a file that is not a complete image is
// reported and the running image goes on.
//
// The rebuilt image is the firmware fixture RedAsBlue.elf (RED draws blue): the command the
// script sends after the reload must come out blue, the one before it red.
#include "child_process.h"
#include "sim_rig.h"

#include "emu/loader/elf_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

namespace beamdraw::sim::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kRebuilt = std::filesystem::path(BEAMDRAW_FIRMWARE_DIR) / "RedAsBlue.elf";

// Writes the file as a linker does, in place (the simulator sees it once it is closed).
void writeOver(const std::filesystem::path& target, const std::string& bytes) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// How a rebuild puts the new image there: the linker writing the file in place (after a
// broken-off link), or a clean build that removes the build folder and makes it anew.
struct RebuildCase {
    const char* name;
    std::function<void(ChildProcess&, const std::filesystem::path& image, const std::string& rebuilt)> rebuild;
    const char* says;  // what the simulator says on the way
};

void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }

class Reload : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(Reload, ARebuiltImageStartsUnderARunningScript) {
    const RebuildCase& c = GetParam();
    TempFolder folder;
    const auto image = folder.file("firmware/Beamdraw.elf");
    std::filesystem::create_directory(image.parent_path());
    std::filesystem::copy_file(firmwarePath(), image);
    // In real time, so the rebuild lands in the script's pause whatever the machine's load.
    const auto script = folder.write("cmds.txt", "LineRED(0,0,127,127)\n@pause 3s\nLineRED(0,127,127,0)\n");
    ChildProcess sim({BEAMDRAW_SIM, image.string(), script.string(), "--reload", "--realtime", "--echo", "--png",
                      folder.file("end.png").string()});
    ASSERT_TRUE(sim.waitForLine([](const std::string& l) { return l == "received: LineRED(0,0,127,127)"; }, after(20s)))
        << sim.output() << sim.errors();
    c.rebuild(sim, image, contents(kRebuilt));
    const auto started = sim.waitForLine(
        [](const std::string& l) { return l.find("first handler call came") != std::string::npos; }, after(10s));
    ASSERT_TRUE(started) << sim.output();
    EXPECT_EQ(sim.waitForExit(after(30s)), 0) << sim.errors();

    const std::string& out = sim.output();
    const std::string rebuiltId = emu::ElfImage::load(kRebuilt).buildId();
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("reload: " + image.string() + ", build ID " + rebuiltId + ": the application starts anew"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("received: LineRED(0,127,127,0)"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("then: " + image.string() + ", build ID " + rebuiltId +
                                                  ", reloaded at [^\\n]+ device time\\n")))
        << out;
    EXPECT_NE(out.find("started 2 times, left 1"), std::string::npos) << out;
    EXPECT_NE(out.find("commands: 2 sent, 2 received (NULs taken), 2 drawn"), std::string::npos) << out;
    // The first diagonal from the image the run started with, the second from the rebuilt one;
    // the screen stays as it was across the start, as when the menu starts an application.
    const Picture end = readPng(folder.file("end.png"));
    ASSERT_EQ(end.width, 128u);
    EXPECT_EQ(end.screenPixel(10, 10), kRed);
    EXPECT_EQ(end.screenPixel(10, 117), kBlue);
    EXPECT_EQ(end.screenPixel(117, 10), kBlue);
}

INSTANTIATE_TEST_SUITE_P(
    Rebuilt, Reload,
    ::testing::Values(
        RebuildCase{"InPlace",
                    [](ChildProcess& sim, const std::filesystem::path& image, const std::string& rebuilt) {
                        writeOver(image, rebuilt.substr(0, 200));  // a link that broke off
                        ASSERT_TRUE(sim.waitForLine(
                            [](const std::string& l) { return l.find("is not a complete image") != std::string::npos; },
                            after(10s)))
                            << sim.output();
                        writeOver(image, rebuilt);
                    },
                    "the running image goes on"},
        RebuildCase{"AfterACleanBuildRemovedItsFolder",
                    [](ChildProcess& sim, const std::filesystem::path& image, const std::string& rebuilt) {
                        std::filesystem::remove_all(image.parent_path());
                        ASSERT_TRUE(sim.waitForLine(
                            [](const std::string& l) { return l.find("of the image went away") != std::string::npos; },
                            after(10s)))
                            << sim.output();
                        std::filesystem::create_directory(image.parent_path());
                        writeOver(image, rebuilt);
                    },
                    "is back; watching it again"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace beamdraw::sim::test
