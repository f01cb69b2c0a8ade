// Drawing on the screen: pixel-exact segments, areas and points, clipping of any
// unsigned argument, and the bottom-left origin.
#include "device/display.h"
#include "screen_probe.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace beamdraw::device {
namespace {

using testing::Pixel;
using testing::pixelsNot;
// The largest coordinate a caller can pass; adding 1 to it wraps round to 0, which the clipping
// cases rely on.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
// Full red in RGB565. It must differ from white, since pixelsNot(display, kWhite) is how the tests
// find what was drawn.
constexpr Rgb565 kInk = 0xF800;

// Both ends are included, as they are in a drawn segment.
std::set<Pixel> column(unsigned x, unsigned yFrom, unsigned yTo) {
    std::set<Pixel> pixels;
    for (unsigned y = yFrom; y <= yTo; ++y) pixels.insert({x, y});
    return pixels;
}

std::set<Pixel> diagonal(unsigned from, unsigned to) {
    std::set<Pixel> pixels;
    for (unsigned i = from; i <= to; ++i) pixels.insert({i, i});
    return pixels;
}

TEST(DisplayTest, OriginIsTheBottomLeftPixelAndTheScreenStartsWhite) {
    Display display;
    EXPECT_TRUE(pixelsNot(display, kWhite).empty());
    display.plotPoint(0, 0, kInk);
    display.plotPoint(127, 127, kBlack);
    // Framebuffer rows count from the top while y counts from the bottom, so y is found in row 127
    // - y.
    EXPECT_EQ(display.framebufferRow(127)[0], kInk);     // bottom row, left
    EXPECT_EQ(display.framebufferRow(0)[127], kBlack);   // top row, right
    // Reading outside the screen throws, whereas plotting there is silently ignored.
    EXPECT_THROW(display.pixel(128, 0), std::out_of_range);
}

struct SegmentCase {
    std::string name;
    std::uint32_t x1, y1, x2, y2;
    std::set<Pixel> expected;
};

class SegmentTest : public ::testing::TestWithParam<SegmentCase> {};

// Each segment is drawn from both ends: the pixels must not depend on the order.
TEST_P(SegmentTest, DrawsExactlyThesePixelsInEitherDirection) {
    const SegmentCase& c = GetParam();
    // A display for each direction: on a shared one, pixels missing from one drawing would be
    // hidden by the other.
    Display forward;
    forward.drawSegment(c.x1, c.y1, c.x2, c.y2, kInk);
    EXPECT_EQ(pixelsNot(forward, kWhite), c.expected);
    Display backward;
    backward.drawSegment(c.x2, c.y2, c.x1, c.y1, kInk);
    EXPECT_EQ(pixelsNot(backward, kWhite), c.expected);
}

// Along the longer axis there is one pixel per step, and the other coordinate is rounded. For
// Steep, x = 2 + (y - 1) / 3: y = 2 gives 2.33, so 2, and y = 3 gives 2.67, so 3. The tie case has
// x = 0.5 at y = 2, which goes to 1. FarSteepClipped gains one column over the whole 32-bit
// height, so x stays 10 on the screen.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SegmentTest,
    ::testing::Values(
        SegmentCase{"SinglePoint", 5, 5, 5, 5, {{5, 5}}},
        SegmentCase{"Diagonal", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        SegmentCase{"Horizontal", 3, 9, 0, 9, {{0, 9}, {1, 9}, {2, 9}, {3, 9}}},
        SegmentCase{"Vertical", 7, 2, 7, 5, column(7, 2, 5)},
        SegmentCase{"Steep", 2, 1, 4, 7, {{2, 1}, {2, 2}, {3, 3}, {3, 4}, {3, 5}, {4, 6}, {4, 7}}},
        SegmentCase{"ShallowFalling", 0, 2, 6, 0, {{0, 2}, {1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 0}, {6, 0}}},
        // Ties (the ideal line half-way between two pixels) go away from the lower end.
        SegmentCase{"TiesAwayFromTheLowerEnd", 0, 0, 1, 4, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}}},
        SegmentCase{"CornerToCorner", 0, 127, 127, 0,
                    [] {
                        std::set<Pixel> p;
                        for (unsigned i = 0; i < 128; ++i) p.insert({i, 127 - i});
                        return p;
                    }()},
        // Clipped at the screen's edge: only the visible part, exactly as the whole line would show it.
        SegmentCase{"FarDiagonalClipped", 0, 0, kMax, kMax, diagonal(0, 127)},
        SegmentCase{"FarSteepClipped", 10, 0, 11, kMax, column(10, 0, 127)},
        SegmentCase{"FromOffTheRightEdge", 200, 5, 120, 5,
                    {{120, 5}, {121, 5}, {122, 5}, {123, 5}, {124, 5}, {125, 5}, {126, 5}, {127, 5}}},
        SegmentCase{"EntirelyOffScreen", kMax, 0, 0, kMax, {}},
        SegmentCase{"BothEndsOffScreen", 128, 128, kMax, 200, {}}),
    [](const auto& info) { return info.param.name; });

// Takes two corners, both included, while fillArea takes a size: 3 by 2 at (10, 20) ends at (12,
// 21).
std::set<Pixel> rectangle(unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
    std::set<Pixel> pixels;
    for (unsigned x = x0; x <= x1; ++x) {
        for (unsigned y = y0; y <= y1; ++y) pixels.insert({x, y});
    }
    return pixels;
}

struct AreaCase {
    std::string name;
    std::uint32_t x, y, width, height;
    std::set<Pixel> expected;
};

class FillAreaTest : public ::testing::TestWithParam<AreaCase> {};

TEST_P(FillAreaTest, FillsTheVisiblePartOnly) {
    const AreaCase& c = GetParam();
    Display display;
    display.fillArea(c.x, c.y, c.width, c.height, kInk);
    EXPECT_EQ(pixelsNot(display, kWhite), c.expected);
}

// Sums in 32 bits would go wrong here: 120 + kMax wraps to 119, an end before the start, and kMax
// + 10 wraps to 9, which would colour columns at the left edge. A width of 0 must draw nothing,
// although 0 - 1 wraps to the largest value.
INSTANTIATE_TEST_SUITE_P(
    Areas, FillAreaTest,
    ::testing::Values(AreaCase{"WholeScreen", 0, 0, 128, 128, rectangle(0, 0, 127, 127)},
                      AreaCase{"LowerLeftCornerIsXY", 10, 20, 3, 2, rectangle(10, 20, 12, 21)},
                      AreaCase{"HugeSizeClipped", 120, 120, kMax, kMax, rectangle(120, 120, 127, 127)},
                      AreaCase{"HugePositionDoesNotWrap", kMax, 0, 10, 10, {}},
                      AreaCase{"JustOffTheTop", 0, 128, 128, 1, {}},
                      AreaCase{"ZeroWidth", 5, 5, 0, 5, {}}),
    [](const auto& info) { return info.param.name; });

TEST(DisplayTest, PointsOffTheScreenChangeNothing) {
    Display display;
    // 128 is the first coordinate outside; unchecked, x = 128 could land in a neighbouring row of
    // a 128-wide buffer. 0x80000000 turns negative when taken as a signed 32-bit number.
    for (const std::uint32_t far : {128u, 1000u, 0x80000000u, kMax}) {
        display.plotPoint(far, 0, kInk);
        display.plotPoint(0, far, kInk);
        display.plotPoint(far, far, kInk);
    }
    EXPECT_TRUE(pixelsNot(display, kWhite).empty());
    // A last visible corner shows that the display still draws after the ignored points.
    display.plotPoint(127, 0, kInk);
    EXPECT_EQ(pixelsNot(display, kWhite), (std::set<Pixel>{{127, 0}}));
}

}  // namespace
}  // namespace beamdraw::device
