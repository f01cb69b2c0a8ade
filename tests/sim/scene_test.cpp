// What the screen shows after a script, pixel for pixel: a kept reference scene, one
// table of small scenes with the pixels they must set, and the demo's promise (every
// command kind and colour, nothing lost).
#include "sim_rig.h"

#include "device/display.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace beamdraw::sim::test {
namespace {

// Reads the bytes as they are, with no newline translation. A file that cannot be opened gives an
// empty string rather than an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds the run against the reference twice: the simulator's screen in memory pixel by pixel,
// which can name the first difference, then the PNG it wrote as a whole.
TEST(Scene, MatchesItsReferencePicture) {
    TempFolder folder;
    const SimRun run = simulate(folder, readFile(std::filesystem::path(SIM_TEST_DATA) / "scene.txt"),
                                [&](SimConfig& c) { c.png = folder.file("scene.png"); });
    const Picture reference = readPng(std::filesystem::path(SIM_TEST_DATA) / "scene.png");
    // The offsets below are worked out for rows of 128 pixels, so a picture of another width ends
    // the test here.
    ASSERT_EQ(reference.width, 128u) << "tests/sim/data/scene.png is missing or not 128 x 128";

    unsigned differences = 0;
    std::string first;
    for (unsigned row = 0; row < 128; ++row) {
        for (unsigned x = 0; x < 128; ++x) {
            // The picture's rows run from the top down while the device's y runs up from the
            // bottom, so row 0 is y = 127.
            const unsigned y = 127 - row;
            const auto want = &reference.rgb[(row * 128 + x) * 3];
            const auto got = device::toRgb888(run.pixel(x, y));
            if (std::equal(got.begin(), got.end(), want)) continue;
            if (differences++ == 0) first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
        }
    }
    EXPECT_EQ(differences, 0u) << "pixels unlike the reference, the first at " << first;
    EXPECT_EQ(readPng(folder.file("scene.png")).rgb, reference.rgb) << "the PNG written is the screen";
}

// The reference picture itself, held against what scene.txt's commands draw, worked out
// here from the commands alone: its lines are horizontal, vertical or at 45 degrees, so
// every pixel of them is known; the points are listed; a text is black ink inside its
// 8 x 8 cells from its lower-left corner, over what was there. Later commands draw over
// earlier ones.
TEST(Scene, ReferencePictureShowsWhatTheCommandsDraw) {
    const Picture reference = readPng(std::filesystem::path(SIM_TEST_DATA) / "scene.png");
    ASSERT_EQ(reference.width, 128u);
    // The flag lies just above the 16 bits of a colour, so one value holds both what was drawn
    // there and that a text may have inked over it.
    enum : std::uint32_t { kText = 0x10000 };  // flag: black ink, or the colour below it
    std::vector<std::uint32_t> expected(128 * 128, kWhite);
    const auto at = [&](unsigned x, unsigned y) -> std::uint32_t& { return expected[y * 128 + x]; };
    // Sets the flag and leaves the colour alone, since the glyph shapes are not known here: each
    // pixel of a cell may be black or still show what was below.
    const auto text = [&](unsigned x, unsigned y, unsigned characters) {
        for (unsigned dy = 0; dy < 8; ++dy)
            for (unsigned dx = 0; dx < 8 * characters; ++dx) at(x + dx, y + dy) |= kText;
    };
    // These steps keep the order of the script. An assignment drops the flag, so where the green
    // diagonal crosses this text, as at (8, 119), only green is accepted afterwards. At (64, 64),
    // where three lines meet, the last one drawn leaves black.
    text(8, 116, 7);                                             // Print(8,116,Scene 1)
    for (unsigned i = 0; i < 128; ++i) at(i, i) = kRed;          // LineRED(0,0,127,127)
    for (unsigned i = 0; i < 128; ++i) at(i, 127 - i) = kGreen;  // LineGREEN(0,127,127,0)
    for (unsigned x = 10; x <= 117; ++x) at(x, 64) = kBlue;      // LineBLUE(10,64,117,64)
    for (unsigned y = 10; y <= 117; ++y) at(64, y) = kBlack;     // Line(64,10,064,117)
    for (auto [x, y] : {std::pair{40u, 20u}, {41u, 20u}, {40u, 21u}, {41u, 21u}}) at(x, y) = kRed;
    for (auto [x, y] : {std::pair{100u, 40u}, {101u, 41u}}) at(x, y) = kGreen;
    for (auto [x, y] : {std::pair{20u, 90u}, {21u, 91u}}) at(x, y) = kBlue;
    for (auto [x, y] : {std::pair{90u, 110u}, {91u, 111u}, {92u, 112u}}) at(x, y) = kBlack;
    // Comes last, so its flags stay: at (90, 37) the green diagonal runs through the cell, and
    // both green and black pass.
    text(70, 30, 3);  // Print(70,30,ok!): "ok!)" less its last character

    unsigned differences = 0, ink = 0;
    std::string first;
    for (unsigned y = 0; y < 128; ++y)
        for (unsigned x = 0; x < 128; ++x) {
            const auto pixel = &reference.rgb[((127 - y) * 128 + x) * 3];
            const auto is = [&](device::Rgb565 colour) {
                const auto rgb = device::toRgb888(colour);
                return std::equal(rgb.begin(), rgb.end(), pixel);
            };
            const std::uint32_t want = at(x, y);
            const auto below = static_cast<device::Rgb565>(want & 0xFFFF);
            const bool inText = want & kText;
            // Counts only pixels that a text must have blackened. Without this count a reference
            // with no text at all would pass, as the colour below is accepted in each cell.
            ink += inText && is(kBlack) && below != kBlack;
            if (is(below) || (inText && is(kBlack))) continue;
            if (differences++ == 0) first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
        }
    EXPECT_EQ(differences, 0u) << "pixels of scene.png unlike the commands, the first at " << first;
    // Nine, though ten cells are flagged: the space in "Scene 1" has no ink.
    EXPECT_GT(ink, 9u * 8) << "the texts have ink (at least eight pixels a character)";
}

struct PixelCheck {
    unsigned x, y;
    device::Rgb565 colour;
};

// Only the listed pixels are compared, so a case that must show where drawing stops lists white
// neighbours too.
struct SceneCase {
    const char* name;
    const char* script;
    std::vector<PixelCheck> pixels;
};

class SmallScene : public ::testing::TestWithParam<SceneCase> {};

TEST_P(SmallScene, SetsExactlyThesePixels) {
    const SceneCase& c = GetParam();
    TempFolder folder;
    const SimRun run = simulate(folder, std::string("@pause-after-nul 3ms\n") + c.script);
    for (const PixelCheck& p : c.pixels)
        EXPECT_EQ(run.pixel(p.x, p.y), p.colour) << "pixel (" << p.x << ", " << p.y << ")";
}

// In the Pixel commands the first number is the count and the x,y pairs start at the fourth:
// PixelBLUE(2,0,0,10,20,30,40) sets (10, 20) and (30, 40) but not (0, 0). In the wrapping case 200
// becomes 200 - 128 = 72 and 130 becomes 2.
INSTANTIATE_TEST_SUITE_P(
    Commands, SmallScene,
    ::testing::Values(
        SceneCase{"RedDiagonal", "LineRED(0,0,127,127)", {{0, 0, kRed}, {64, 64, kRed}, {127, 127, kRed}, {0, 127, kWhite}, {1, 0, kWhite}}},
        SceneCase{"GreenEndsAtFixedPositions", "LineGREEN(10,20,100,005)", {{10, 20, kGreen}, {100, 5, kGreen}, {10, 21, kWhite}}},
        SceneCase{"BlueVertical", "LineBLUE(64,0,064,127)", {{64, 0, kBlue}, {64, 127, kBlue}, {63, 64, kWhite}, {65, 64, kWhite}}},
        SceneCase{"BlackWithoutColourWord", "Line(5,6,120,6)", {{5, 6, kBlack}, {120, 6, kBlack}, {121, 6, kWhite}}},
        SceneCase{"RedWinsOverBlue", "LineBLUERED(1,1,001,9)", {{1, 5, kRed}}},
        SceneCase{"PixelsOfTheList", "PixelBLUE(2,0,0,10,20,30,40)", {{10, 20, kBlue}, {30, 40, kBlue}, {0, 0, kWhite}, {11, 20, kWhite}}},
        SceneCase{"PixelCountZeroSetsNone", "PixelRED(0,0,0,10,20)", {{10, 20, kWhite}}},
        SceneCase{"ClearLcdWipesEarlierDrawing", "LineRED(0,0,127,127)\nClearLCD", {{0, 0, kWhite}, {64, 64, kWhite}}},
        SceneCase{"CoordinatesWrapModulo128", "PixelGREEN(1,0,0,200,130)", {{72, 2, kGreen}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmallScene, TextSitsWithItsLowerLeftCornerAtThePosition) {
    TempFolder folder;
    const SimRun run = simulate(folder, "Print(10,20,Hello)");
    // Five 8 x 8 cells from (10, 20): ink inside, none anywhere else.
    unsigned inside = 0, outside = 0;
    for (unsigned y = 0; y < 128; ++y)
        for (unsigned x = 0; x < 128; ++x) {
            // Half-open ranges: 10 + 5 * 8 = 50 and 20 + 8 = 28 are the first column and row past
            // the text.
            const bool inCells = x >= 10 && x < 50 && y >= 20 && y < 28;
            if (run.pixel(x, y) == kBlack) ++(inCells ? inside : outside);
        }
    // More than eight pixels a character on average, out of the 320 in the cells.
    EXPECT_GT(inside, 40u);
    EXPECT_EQ(outside, 0u);
}

TEST(Demo, DrawsEveryCommandKindAndColourWithoutLoss) {
    TempFolder folder;
    const SimRun run = simulate(folder, readFile(std::filesystem::path(BEAMDRAW_EXAMPLES) / "demo.txt"));
    const RunReport& r = run.report;
    EXPECT_EQ(r.link.nulsTaken, r.commandsSent);
    EXPECT_EQ(r.commandsDrawn, r.commandsSent) << "every line of the demo draws";
    EXPECT_EQ(r.link.overruns + r.link.garbled + r.link.receiverOff, 0u) << run.summary;
    // Looks for the key first because at() throws for a service that was never called.
    for (const char* service : {"Host_FillArea", "Host_DrawText", "Host_PlotPoint", "Host_DrawSegment"})
        EXPECT_GT(r.hostCalls.count(service) ? r.hostCalls.at(service) : 0, 0u) << service;

    std::map<device::Rgb565, unsigned> colours;
    for (unsigned y = 0; y < 128; ++y)
        for (unsigned x = 0; x < 128; ++x) ++colours[run.pixel(x, y)];
    for (const device::Rgb565 colour : {kWhite, kBlack, kRed, kGreen, kBlue})
        EXPECT_GT(colours[colour], 0u) << "colour 0x" << std::hex << colour << " is on the screen";
    // The lookups above add a key for a colour that is not on the screen, so all five are in the
    // map by now and a sixth entry can only be a foreign colour.
    EXPECT_EQ(colours.size(), 5u) << "nothing but the five colours";
}

}  // namespace
}  // namespace beamdraw::sim::test
