// Every program of the build answers --version with the kit's version, the developer
// programs (benchmarks, soak) as well as the installed tools.
#include "child_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace beamdraw::sim::test {
namespace {

TEST(Version, EveryProgramOfTheBuildAnswersIt) {
    unsigned programs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BEAMDRAW_BIN_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("beamdraw-", 0) != 0) continue;
        ++programs;
        const Finished run = runProgram({entry.path().string(), "--version"});
        EXPECT_EQ(run.exitCode, 0) << name << ": " << run.errors;
        EXPECT_EQ(run.output.rfind(name + " " BEAMDRAW_KIT_VERSION, 0), 0u) << name << ": " << run.output;
    }
    EXPECT_GE(programs, 3u) << "beamdraw-sim, beamdraw-size and beamdraw-send at least";
}

}  // namespace
}  // namespace beamdraw::sim::test
