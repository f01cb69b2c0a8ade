// The infrared line's timing model on its own: frames placed on the time line, and the
// receiver's mid-bit sampling, which must keep bytes intact for a small bit-rate error and
// garble them for a large one, as a USART does.
#include "emu/link/ir_line.h"

#include <gtest/gtest.h>

#include <cmath>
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

// A receiver samples frame after frame at one bit time: where its samples fall is worked out
// once and kept (FrameSampler). Whatever the two bit rates, every frame must read what the
// line holds in the middle of each receiver bit, rounded to the picosecond, from its edge.
TEST(FrameSampler, ReadsWhatTheLineHoldsInTheMiddleOfEachReceiverBit) {
    struct Expected {
        bool startBitValid;
        std::uint8_t byte;
        bool framingError, intact;
        std::uint64_t complete;
    };
    const auto byDefinition = [](const SenderLine& line, std::uint64_t edge, double rxBitPs) {
        const auto at = [&](unsigned bit) { return edge + static_cast<std::uint64_t>(std::llround((bit + 0.5) * rxBitPs)); };
        Expected e{!line.level(at(0)), 0, false, false, at(0)};
        if (!e.startBitValid) return e;
        for (unsigned bit = 1; bit <= 8; ++bit)
            if (line.level(at(bit))) e.byte = static_cast<std::uint8_t>(e.byte | 1u << (bit - 1));
        e.complete = at(9);
        e.framingError = !line.level(e.complete);
        const Frame* sent = line.frameStartingAt(edge);
        e.intact = sent != nullptr && sent->byte == e.byte && !e.framingError;
        return e;
    };
    FrameSampler sampler;  // one for every rate: what it keeps must follow each change
    unsigned frames = 0, intact = 0, garbled = 0;
    for (const std::uint32_t senderBaud : {76800u, 38400u, 115200u}) {
        SenderLine line(senderBaud);
        for (const int byte : {0x00, 0xFF, 0x55, 0xAA, 0x01, 0x80, int{'B'}, int{'('}}) line.send(static_cast<std::uint8_t>(byte));  // back to back
        line.pause(3 * kBitAt76800);
        for (const int byte : {0x0F, 0xF0, int{'x'}}) {
            line.send(static_cast<std::uint8_t>(byte));
            line.pause(kBitAt76800 / 3);
        }
        line.setBaud(senderBaud + senderBaud / 16);  // the sender changes its rate between frames
        for (const int byte : {0x3C, int{'y'}}) line.send(static_cast<std::uint8_t>(byte));
        line.setBaud(senderBaud);
        line.send(0x81);
        for (double ratio = 0.85; ratio < 1.151; ratio += 0.0025) {
            const double rxBitPs = bitPicoseconds(senderBaud * ratio);
            // Every falling edge of the line: frames' start bits and the edges inside them.
            for (auto edge = line.nextFallingEdge(0); edge; edge = line.nextFallingEdge(*edge + 1)) {
                const Expected e = byDefinition(line, *edge, rxBitPs);
                const SampledFrame got = sampler.sample(line, *edge, rxBitPs);
                SCOPED_TRACE(testing::Message() << senderBaud << " baud, receiver x" << ratio << ", edge " << *edge);
                ASSERT_EQ(got.startBitValid, e.startBitValid);
                ASSERT_EQ(got.complete, e.complete);
                ASSERT_EQ(got.byte, e.byte);
                ASSERT_EQ(got.framingError, e.framingError);
                ASSERT_EQ(got.intact, e.intact);
                ++frames;
                if (line.frameStartingAt(*edge)) (got.intact ? intact : garbled)++;
            }
        }
    }
    EXPECT_GT(frames, 5'000u);
    EXPECT_GT(intact, 1'000u) << "sent frames read cleanly at rates close enough";
    EXPECT_GT(garbled, 1'000u) << "and garbled at rates far enough off";
}

TEST(SenderLine, RefusesABitRateOfZero) {
    EXPECT_THROW(SenderLine(0), std::invalid_argument);
    SenderLine line(76800);
    EXPECT_THROW(line.setBaud(0), std::invalid_argument);
}

}  // namespace
}  // namespace beamdraw::emu
