// Long runs: millions of handler calls end normally with their summary, and the simulator's
// memory does not grow with the number of calls.
#include "child_process.h"
#include "sim_rig.h"

#include <gtest/gtest.h>

namespace beamdraw::sim::test {
namespace {

const std::string kSim = BEAMDRAW_SIM;

Finished idleRun(const TempFolder& folder, unsigned long calls) {
    const auto script = folder.write("idle.txt", "@pause 10min\n");
    return runProgram({kSim, firmwarePath().string(), script.string(), "--press-after", std::to_string(calls)},
                      std::chrono::seconds(120));
}

TEST(LongRun, MillionsOfIdleCallsEndNormallyInFlatMemory) {
    TempFolder folder;
    const Finished shortRun = idleRun(folder, 100'000);
    const Finished longRun = idleRun(folder, 3'000'000);
    ASSERT_EQ(shortRun.exitCode, 0) << shortRun.errors;
    ASSERT_EQ(longRun.exitCode, 0) << longRun.errors;
    EXPECT_NE(longRun.output.find("3000001 handler calls"), std::string::npos) << longRun.output;
    EXPECT_NE(longRun.output.find("ended: the button was pushed after the set handler calls"), std::string::npos)
        << longRun.output;
    // Thirty times the calls, the same memory (a little slack for the allocator).
    EXPECT_LE(longRun.peakResidentKiB, shortRun.peakResidentKiB + shortRun.peakResidentKiB / 10)
        << "peak memory after 100000 calls " << shortRun.peakResidentKiB << " KiB, after 3000000 "
        << longRun.peakResidentKiB << " KiB";
}

}  // namespace
}  // namespace beamdraw::sim::test
