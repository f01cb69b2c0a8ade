// The script is read as it is sent: a script of tens of megabytes costs the run no more
// memory than a short one, and a bad line at its very end still stops the run before
// anything is sent.
#include "sim_rig.h"

#include "command/script.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>

namespace beamdraw::sim::test {
namespace {

long peakKilobytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::filesystem::path bigScript(const TempFolder& folder, const std::string& last) {
    const auto path = folder.file("big.txt");
    std::ofstream out(path);
    for (int i = 0; i < 800'000; ++i) out << "LineRED(" << i % 128 << ",5,100,050)\n";  // about 19 MB
    out << last;
    return path;
}

TEST(ScriptStream, ALongScriptIsReadAsItIsSentInBoundedMemory) {
    TempFolder folder;
    const auto path = bigScript(folder, "Print(1,1,the end)\n");
    SimConfig config;
    config.elf = firmwarePath();
    config.script = path;
    config.maxTime = 200 * kMillisecond;
    const long before = peakKilobytes();
    std::ostringstream progress;
    Simulator simulator(config, progress);
    const RunReport report = simulator.run();
    EXPECT_GT(report.commandsSent, 50u);
    EXPECT_LT(report.commandsSent, 2000u) << "only what 200 ms of the link carry is sent";
    // Queued up front, the script took about 29 bytes of memory a byte.
    EXPECT_LT(peakKilobytes() - before, 64 * 1024) << "kilobytes more at the peak";
}

TEST(ScriptStream, ABadLastLineStopsTheRunBeforeAnythingIsSent) {
    TempFolder folder;
    SimConfig config;
    config.elf = firmwarePath();
    config.script = bigScript(folder, "@pause soon\n");
    std::ostringstream progress;
    try {
        Simulator simulator(config, progress);
        FAIL() << "the simulator was made";
    } catch (const command::ScriptError& e) {
        EXPECT_EQ(e.line(), 800'001u);
        EXPECT_NE(std::string(e.what()).find("big.txt:800001: @pause"), std::string::npos) << e.what();
    }
    EXPECT_EQ(progress.str(), "") << "nothing ran";
}

}  // namespace
}  // namespace beamdraw::sim::test
