// The pacing figures pinned to values worked out by hand from what the kit documents, so a
// wrong constant (a frame's bits, the margin, the slack, a service's cost, the
// instructions a command or a point costs) shows here instead of slowing down or breaking
// every real send unseen.
//
// The documented rule: the pause behind a NUL is the command's drawing time times 1.1,
// plus 20 us, less one frame (the byte the receiver holds). The drawing time is the
// handler's instructions at 72 MHz (700, 110 for each byte kept of the command, 30 for
// each byte beyond the 1099 kept, 400 for each drawing call and 1000 for each point),
// the services' costs (fill 2 ms, text 500 us, point 5 us, line 100 us), the button read
// (1 us) and the host's overhead before the next call (20 us). A frame is ten bit times.
#include "command/pacing.h"

#include "common/duration.h"

#include <gtest/gtest.h>

namespace beamdraw::command {
namespace {

TEST(Pacing, AFrameIsTenBitTimesRoundedUp) {
    EXPECT_EQ(frameTime(76800), 130'208'334u);  // 10 / 76800 s = 130208333.3 ps
    EXPECT_EQ(frameTime(38400), 260'416'667u);  // 260416666.7 ps
    EXPECT_EQ(frameTime(9600), 1'041'666'667u);
    EXPECT_EQ(frameTime(10'000'000), 1'000'000u) << "the highest rate a script may ask for: exactly 1 us";
}

struct PauseCase {
    const char* name;
    std::string command;
    std::uint64_t pause;  // picoseconds, worked out in the comment
};

class PauseBehindANul : public ::testing::TestWithParam<PauseCase> {};

TEST_P(PauseBehindANul, IsTheDocumentedDrawingTimeWithItsMarginLessOneFrame) {
    EXPECT_EQ(pauseAfter(GetParam().command, PaceSettings{}), GetParam().pause);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PauseBehindANul,
    ::testing::Values(
        // 700 + 8 x 110 + 400 = 1980 instructions = 27.5 us; + 2 ms + 1 us + 20 us = 2048.5 us;
        // x 1.1 = 2253.35 us; + 20 us - 130.208334 us = 2143.141666 us.
        PauseCase{"ClearLCD", "ClearLCD", 2'143'141'666},
        // 700 + 18 x 110 + 400 = 3080 = 42.777777 us; + 500 us + 21 us = 563.777777 us;
        // x 1.1 = 620.155554 us; + 20 us - 130.208334 us = 509.94722 us.
        PauseCase{"Print", "Print(10,20,Hello)", 509'947'220},
        // 700 + 22 x 110 + 400 = 3520 = 48.888888 us; + 100 us + 21 us = 169.888888 us;
        // x 1.1 = 186.877776 us; + 20 us - 130.208334 us = 76.669442 us.
        PauseCase{"Line", "LineRED(10,20,100,050)", 76'669'442},
        // 700 + 21 x 110 + 2 x 1000 = 5010 = 69.583333 us; + 2 x 5 us + 21 us = 100.583333 us;
        // x 1.1 = 110.641666 us; + 20 us - 130.208334 us = 0.433332 us.
        PauseCase{"TwoPoints", "PixelRED(2,,,1,2,3,4)", 433'332},
        // 700 instructions = 9.722222 us; + 21 us; x 1.1 + 20 us = 53.794444 us, less than a
        // frame: no pause (the frame being received covers it).
        PauseCase{"Empty", "", 0},
        // Kept 1099 bytes, 901 dropped: 700 + 1099 x 110 + 901 x 30 = 148620 = 2064.166666 us;
        // + 21 us = 2085.166666 us; x 1.1 = 2293.683332 us; + 20 us - 130.208334 us.
        PauseCase{"LongerThanTheDeviceKeeps", std::string(2000, 'x'), 2'183'474'998}),
    [](const auto& info) { return std::string(info.param.name); });

// Each further point of a point list: 4 characters (",5,6") and a point, 4 x 110 + 1000
// instructions = 20 us, and 5 us of its service; x 1.1 = 27.5 us behind the NUL.
TEST(Pacing, EachPointCostsTwentySevenAndAHalfMicroseconds) {
    const PaceSettings settings;
    const std::uint64_t two = pauseAfter("PixelRED(2,,,1,2,3,4)", settings);
    const std::uint64_t three = pauseAfter("PixelRED(3,,,1,2,3,4,5,6)", settings);
    EXPECT_NEAR(static_cast<double>(three - two), 27'500'000.0, 1.0);
    EXPECT_EQ(serviceTime(predict("PixelRED(3,,,1,2,3,4,5,6)"), settings.costs), 15 * kMicrosecond);
}

// What the settings change: a fixed pause replaces the rule; a slower clock, other costs
// and another rate go into it as documented.
TEST(Pacing, TheSettingsChangeThePauseAsDocumented) {
    PaceSettings fixed;
    fixed.fixedPause = 5 * kMillisecond;
    EXPECT_EQ(pauseAfter("ClearLCD", fixed), 5 * kMillisecond);

    PaceSettings slow;
    slow.clockHz = 36'000'000;  // 1980 instructions = 55 us: 27.5 us more, x 1.1
    EXPECT_NEAR(static_cast<double>(pauseAfter("ClearLCD", slow) - pauseAfter("ClearLCD", PaceSettings{})),
                30'250'000.0, 1.0);

    PaceSettings costly;
    costly.costs.apply("fill=5ms");  // 3 ms more, x 1.1
    EXPECT_EQ(pauseAfter("ClearLCD", costly) - pauseAfter("ClearLCD", PaceSettings{}), 3'300'000'000u);

    PaceSettings slower;
    slower.baud = 38400;  // the frame held is 130.208333 us longer
    EXPECT_EQ(pauseAfter("ClearLCD", PaceSettings{}) - pauseAfter("ClearLCD", slower), 130'208'333u);

    // A paced send: each command's bytes and NUL on the line, then its pause.
    EXPECT_EQ(pacedSendTime({"ClearLCD", "Print(10,20,Hello)"}, PaceSettings{}),
              std::uint64_t{9 + 19} * 130'208'334 + 2'143'141'666 + 509'947'220);
}

}  // namespace
}  // namespace beamdraw::command
