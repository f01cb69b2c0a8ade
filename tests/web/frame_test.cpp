// The screen as the page gets it: decoded here as the page decodes it, independently of
// the encoder, and compared pixel for pixel.
#include "frame_encoding.h"

#include <gtest/gtest.h>

#include <random>

namespace beamdraw::web {
namespace {

// Takes an encoded frame apart in two steps: base64 text to bytes here, then bytes to 16-bit
// pixels in decode, from runs or raw. Some tests compare the encoder's exact output with known
// text or bytes; the others send a screen through encodeFrame and decode, which also checks that
// exactly one screen of pixels came out.
std::vector<std::uint8_t> fromBase64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::vector<std::uint8_t> bytes;
    // Used bits are never cleared, only shifted up and masked off, and count says how many low
    // bits are still to be used. For "Zg", 25 and 32 make 1632 with 12 bits, and 1632 >> 4 is 102,
    // the letter f.
    unsigned bits = 0, count = 0;
    for (const char c : text) {
        if (c == '=') break;
        bits = (bits << 6) | static_cast<unsigned>(value(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

ScreenPixels decode(const EncodedFrame& frame) {
    const std::vector<std::uint8_t> bytes = fromBase64(frame.base64);
    ScreenPixels pixels{};
    std::size_t index = 0;
    if (frame.encoding == "rle") {
        // Four bytes make a run, colour then length, each low byte first. The call to at() throws
        // if the runs overfill the screen.
        for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
            const unsigned colour = bytes[i] | (bytes[i + 1] << 8), run = bytes[i + 2] | (bytes[i + 3] << 8);
            EXPECT_GE(run, 1u);
            for (unsigned k = 0; k < run; ++k) pixels.at(index++) = static_cast<std::uint16_t>(colour);
        }
    } else {
        EXPECT_EQ(bytes.size(), pixels.size() * 2);
        for (; index < pixels.size(); ++index)
            pixels[index] = static_cast<std::uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
    }
    EXPECT_EQ(index, pixels.size());
    return pixels;
}

TEST(FrameEncoding, Base64MatchesTheStandardVectors) {
    const auto encode = [](std::string_view text) {
        return toBase64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    };
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("f"), "Zg==");
    EXPECT_EQ(encode("fo"), "Zm8=");
    EXPECT_EQ(encode("foo"), "Zm9v");
    EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(toBase64(std::vector<std::uint8_t>{0xFF, 0xFE, 0x00}), "//4A");
}

TEST(FrameEncoding, APlainScreenIsOneRun) {
    ScreenPixels white;
    white.fill(0xFFFF);
    const EncodedFrame frame = encodeFrame(white);
    EXPECT_EQ(frame.encoding, "rle");
    // The screen has 128 x 128 = 16384 pixels, which is 0x4000, so one 16-bit length covers it.
    EXPECT_EQ(fromBase64(frame.base64), (std::vector<std::uint8_t>{0xFF, 0xFF, 0x00, 0x40}));
}

TEST(FrameEncoding, ADrawingComesBackPixelForPixel) {
    ScreenPixels drawing;
    drawing.fill(0xFFFF);
    for (unsigned x = 10; x <= 100; ++x) drawing[(127 - 20) * 128 + x] = 0xF800;  // a red line
    drawing[0] = 0x001F;                                                        // first and last pixels
    drawing[drawing.size() - 1] = 0x07E0;
    const EncodedFrame frame = encodeFrame(drawing);
    EXPECT_EQ(frame.encoding, "rle");
    EXPECT_EQ(decode(frame), drawing);
}

TEST(FrameEncoding, NoiseGoesRawAndStillComesBack) {
    ScreenPixels noise;
    // Neighbouring pixels are hardly ever equal here, so runs would take about four bytes a pixel
    // against two raw. The fixed seed gives the same noise on each run.
    std::mt19937 random(7);
    for (std::uint16_t& pixel : noise) pixel = static_cast<std::uint16_t>(random());
    const EncodedFrame frame = encodeFrame(noise);
    EXPECT_EQ(frame.encoding, "raw");
    EXPECT_EQ(decode(frame), noise);
}

}  // namespace
}  // namespace beamdraw::web
