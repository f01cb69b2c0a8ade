// The infrared line's timing model on its own: frames placed on the time line, and the
// receiver's mid-bit sampling, which must keep bytes intact for a small bit-rate error and
// garble them for a large one, as a USART does.
#include "emu/link/ir_line.h"

#include <gtest/gtest.h>

#include <string>

namespace beamdraw::emu {
namespace {

constexpr std::string_view kText = "Beamdraw(10,20)";

struct RateCase {
    const char* name;
    double receiverBaud;
    std::uint64_t gapPs;  // idle line between the sender's frames
    bool intact;
};

class ReceiverRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(ReceiverRate, SamplesEachFrameFromItsStartEdge) {
    const RateCase& c = GetParam();
    SenderLine line(76800);
    std::vector<Frame> sent;
    for (const char byte : kText) {
        sent.push_back(line.send(static_cast<std::uint8_t>(byte)));
        line.pause(c.gapPs);
    }
    sent.pop_back();  // the last frame has an idle line behind it whatever the case
    for (const Frame& frame : sent) {
        const SampledFrame got = sampleFrame(line, frame.start, bitPicoseconds(c.receiverBaud));
        ASSERT_TRUE(got.startBitValid);
        EXPECT_EQ(got.intact, c.intact) << "byte '" << static_cast<char>(frame.byte) << "' read as 0x" << std::hex
                                        << int(got.byte) << (got.framingError ? " with a framing error" : "");
        if (c.intact) {
            EXPECT_EQ(got.byte, frame.byte);
            // The byte is there in the middle of the receiver's stop bit.
            EXPECT_NEAR(static_cast<double>(got.complete - frame.start), 9.5 * bitPicoseconds(c.receiverBaud), 1);
        }
    }
}

constexpr std::uint64_t kBitAt76800 = 13'020'833;  // ps

INSTANTIATE_TEST_SUITE_P(
    Rates, ReceiverRate,
    ::testing::Values(
        RateCase{"Matched", 76800, 0, true},
        RateCase{"DivisorAt72MHz", 72e6 / 937, 0, true},  // 76841 baud, +0.05 %
        RateCase{"FourPercentSlow", 76800 * 0.96, 0, true},
        RateCase{"FivePercentFast", 76800 * 1.05, 0, true},
        // Too slow: the stop bit's middle lies in the next frame's start bit...
        RateCase{"FivePercentSlowBackToBack", 76800 * 0.947, 0, false},
        // ...but with an idle line behind each frame it reads a good stop bit.
        RateCase{"FivePercentSlowWithGaps", 76800 * 0.947, 2 * kBitAt76800, true},
        // Slower still, data bit 7 is read from the stop bit.
        RateCase{"SixPercentSlowWithGaps", 76800 * 0.94, 2 * kBitAt76800, false},
        // Too fast: the stop bit is read from data bit 7, which ASCII leaves at 0.
        RateCase{"SevenPercentFast", 76800 * 1.07, 2 * kBitAt76800, false},
        RateCase{"HalfRate", 38420, 0, false},
        RateCase{"DoubleRate", 153518, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SenderLine, PlacesFramesBackToBackUnlessPausedOrHeldBack) {
    SenderLine line(76800);
    const Frame first = line.send('A');
    const Frame second = line.send('B');
    EXPECT_EQ(first.start, 0u);
    EXPECT_EQ(second.start, first.end()) << "back to back";
    EXPECT_NEAR(static_cast<double>(first.end()), 10 * 1e12 / 76800, 1);

    line.pause(5'000'000);
    EXPECT_EQ(line.send('C').start, second.end() + 5'000'000) << "a pause leaves the line idle";
    const std::uint64_t later = line.freeAt() + 123'456'789;
    EXPECT_EQ(line.send('D', later).start, later) << "a live byte starts no earlier than it was written";

    line.setBaud(38400);
    const Frame slow = line.send('E');
    EXPECT_NEAR(slow.lengthPs(), 10.0 * 1e12 / 38400, 1) << "the new bit rate applies to bytes sent from now on";
}

TEST(SenderLine, LineLevelAndFallingEdgesFollowTheFrameBits) {
    SenderLine line(76800);
    const Frame frame = line.send(0x55);  // 0 | 1 0 1 0 1 0 1 0 | 1 on the line
    const auto bit = [&](unsigned index) { return frame.start + index * kBitAt76800 + kBitAt76800 / 2; };
    EXPECT_FALSE(line.level(bit(0))) << "start bit";
    EXPECT_TRUE(line.level(bit(1))) << "data bit 0 of 0x55";
    EXPECT_FALSE(line.level(bit(2)));
    EXPECT_TRUE(line.level(bit(9))) << "stop bit";
    EXPECT_TRUE(line.level(frame.end() + 1)) << "idle";

    EXPECT_EQ(line.nextFallingEdge(0), frame.start);
    // After the start edge, 0x55 falls from data bit 0 to data bit 1, two bit times in.
    const auto inside = line.nextFallingEdge(frame.start + 1);
    ASSERT_TRUE(inside);
    EXPECT_NEAR(static_cast<double>(*inside - frame.start), 2.0 * kBitAt76800, 1);
    EXPECT_FALSE(line.nextFallingEdge(frame.end())) << "no frame after it";
}

TEST(SenderLine, AFastReceiverTakesTheRestOfAFrameForFurtherFrames) {
    SenderLine line(76800);
    line.send('B');
    const SampledFrame first = sampleFrame(line, 0, bitPicoseconds(153600));
    EXPECT_FALSE(first.intact);
    // Ready again in the middle of the sender's frame, the receiver sees a later falling
    // edge of the same frame as a new start bit: one byte sent, two garbled bytes taken.
    const auto spurious = line.nextFallingEdge(first.complete);
    ASSERT_TRUE(spurious);
    EXPECT_LT(*spurious, line.lastFrame()->end());
}

TEST(SenderLine, RefusesABitRateOfZero) {
    EXPECT_THROW(SenderLine(0), std::invalid_argument);
    SenderLine line(76800);
    EXPECT_THROW(line.setBaud(0), std::invalid_argument);
}

}  // namespace
}  // namespace beamdraw::emu
