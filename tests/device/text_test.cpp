// Text on the screen: where a glyph lands under the bottom-left origin, how cells follow
// each other, black ink over what is there, and clipping at the edges.
#include "device/display.h"
#include "device/font.h"
#include "screen_probe.h"
#include "test_fonts.h"

#include <gtest/gtest.h>

#include <limits>

namespace beamdraw::device {
namespace {

using namespace testing;

class TextTest : public ::testing::Test {
public:
    Font font = Font::parse(psf2(8, 8, {letterF(), {U' ', {}}}), "test font");
    Display display;

    // The ink of an 'F' whose cell has its lower-left corner at (x, y).
    static std::set<Pixel> letterFAt(unsigned x, unsigned y) {
        std::set<Pixel> pixels;
        const auto rows = letterF().rows;
        for (unsigned row = 0; row < 8; ++row) {
            for (unsigned column = 0; column < 8; ++column) {
                if (rows[row][column] == '#') pixels.insert({x + column, y + 7 - row});
            }
        }
        return pixels;
    }
};

TEST_F(TextTest, XYIsTheLowerLeftCornerOfTheFirstCell) {
    display.drawText(10, 20, "F", font);
    const auto ink = pixelsNot(display, kWhite);
    EXPECT_EQ(ink, letterFAt(10, 20));
    // Spelled out: the glyph's top row is the cell's top, y + 7; its bottom row is empty.
    EXPECT_EQ(display.pixel(10, 27), kBlack);
    EXPECT_EQ(display.pixel(15, 27), kBlack);
    EXPECT_EQ(display.pixel(16, 27), kWhite);
    EXPECT_EQ(display.pixel(10, 21), kBlack);
    EXPECT_EQ(display.pixel(10, 20), kWhite);
}

TEST_F(TextTest, CellsFollowToTheRightByTheFontsWidth) {
    display.drawText(0, 0, "F F", font);
    auto expected = letterFAt(0, 0);
    expected.merge(letterFAt(16, 0));
    EXPECT_EQ(pixelsNot(display, kWhite), expected);
}

TEST_F(TextTest, InkOnlyKeepsWhatIsUnderTheCell) {
    // A space overlapping the last letter of an earlier text leaves that letter whole,
    // as the host's version notice needs ("V 1.5" at x 5 and " required" at x 40).
    display.fillArea(0, 0, 128, 4, 0x001F);
    display.drawText(30, 0, "F", font);
    display.drawText(35, 0, " ", font);
    auto expected = letterFAt(30, 0);
    for (unsigned x = 0; x < 128; ++x) {
        for (unsigned y = 0; y < 4; ++y) {
            if (!expected.contains({x, y})) {
                EXPECT_EQ(display.pixel(x, y), 0x001F) << x << "," << y;
            }
        }
    }
    for (const auto& [x, y] : expected) EXPECT_EQ(display.pixel(x, y), kBlack);
}

struct ClipCase {
    std::string name;
    std::uint32_t x, y;
    std::set<Pixel> expected;
};

class TextClipTest : public TextTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(TextClipTest, DrawsOnlyWhatIsOnTheScreen) {
    display.drawText(GetParam().x, GetParam().y, "FFFFFFFFFFFFFFFFFFFFFFFF", font);
    EXPECT_EQ(pixelsNot(display, kWhite), GetParam().expected);
}

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Edges, TextClipTest,
    ::testing::Values(
        // Only rows 4..6 of the first glyph (its stem) fall inside the top-right corner.
        ClipCase{"TopRightCorner", 124, 124, {{124, 127}, {124, 126}, {124, 125}}},
        // The glyph's top row would be at y 128: the rest shows, in all 16 cells that fit.
        ClipCase{"CutAtTheTop", 0, 121, [] {
                     std::set<Pixel> p;
                     for (unsigned cell = 0; cell < 16; ++cell) {
                         for (const Pixel& pixel : TextTest::letterFAt(cell * 8, 121)) {
                             if (pixel.second <= 127) p.insert(pixel);
                         }
                     }
                     return p;
                 }()},
        ClipCase{"FarRight", 128, 0, {}},
        ClipCase{"HugeX", kMax, 0, {}},
        ClipCase{"HugeY", 0, kMax - 3, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace beamdraw::device
