// The real image on the core: its descriptor, and its initialisation entry running to the
// end against a host that accepts every service. Skipped until the firmware is built.
#include "fixture.h"

#include <gtest/gtest.h>

namespace beamdraw::emu::test {
namespace {

std::filesystem::path firmwarePath() { return std::filesystem::path(BEAMDRAW_FIRMWARE_DIR) / "Beamdraw.elf"; }

TEST(FirmwareImage, LoadsAndRunsItsInitialisation) {
    if (!std::filesystem::exists(firmwarePath())) GTEST_SKIP() << "no firmware image at " << firmwarePath();
    RecordingHost host;
    Machine machine(ElfImage::load(firmwarePath()), host);

    const Descriptor d = machine.descriptor();
    EXPECT_EQ(d.title, "Beamdraw");
    EXPECT_EQ(d.fourth, 3u);
    for (std::uint32_t entry : {d.initEntry, d.handlerEntry}) {
        EXPECT_EQ(entry & 1, 1u);
        EXPECT_TRUE(memory_map::kSlot.contains(entry));
    }
    EXPECT_EQ(machine.callInit(), 4u);
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls.front().slot, 176u) << "the first service asks for a speed";
}

}  // namespace
}  // namespace beamdraw::emu::test
