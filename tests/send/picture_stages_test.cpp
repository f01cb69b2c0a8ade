// The stages of a picture on its way to the screen, each against what a person would
// expect: the five formats read, the ink a colour becomes, the place on the screen, the
// strokes of a drawing kept, the dithering modes, and the choice within an air-time budget.
#include "test_pictures.h"

#include "picture/decode.h"
#include "picture/ink_matcher.h"
#include "picture/picture_pipeline.h"
#include "picture/mode_search.h"
#include "picture/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include <zlib.h>

using namespace std::string_literals;

namespace beamdraw::send::test {
namespace {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Four bytes a pixel, rows from the top without padding; x and y must lie inside the picture. The
// cast makes the index arithmetic std::size_t before it can outgrow unsigned.
Rgba pixelOf(const Picture& p, unsigned x, unsigned y) {
    const std::uint8_t* at = &p.rgba[(std::size_t(y) * p.width + x) * 4];
    return {at[0], at[1], at[2], at[3]};
}

// An uncompressed 4-bit BMP read by hand: its palette and its rows, bottom row first.
Rgba bmpPixel(const std::vector<std::uint8_t>& bmp, unsigned x, unsigned y) {
    // BMP numbers are little-endian: the lowest byte comes first.
    auto word = [&](std::size_t at) { return std::uint32_t(bmp[at]) | bmp[at + 1] << 8 | bmp[at + 2] << 16 | std::uint32_t(bmp[at + 3]) << 24; };
    const std::uint32_t offset = word(10), header = word(14), width = word(18), height = word(22);
    // Rows are padded to a multiple of four bytes: 384 pixels of 4 bits give (1536 + 31) / 32 = 48
    // words, or 192 bytes.
    const std::size_t stride = ((width * 4 + 31) / 32) * 4;
    const std::uint8_t byte = bmp[offset + (height - 1 - y) * stride + x / 2];
    // Two pixels share a byte, the left one in the high half.
    const unsigned index = x % 2 == 0 ? byte >> 4 : byte & 15;
    // The palette follows the 14-byte file header and the info header, whose length is read from
    // its own first field.
    const std::size_t entry = 14 + header + index * 4;  // blue, green, red, unused
    return {bmp[entry + 2], bmp[entry + 1], bmp[entry], 255};
}

// Compares single pixels at known places for four formats, within a tolerance, and samples the BMP
// against the separate reader above, where no difference is allowed.
TEST(PictureFormats, EachOfTheFiveReadsToItsPixels) {
    struct Case {
        const char* file;
        unsigned width, height;
        unsigned x, y;
        Rgba expected;
        int tolerance;  // JPEG is lossy; ImageMagick rounds its blends
    };
    // The gradient is probed at its first and last pixel, so a wrong row length or a picture
    // turned around would show.
    const Case cases[] = {
        {"gradient.png", 192, 128, 0, 0, {0xE0, 0x10, 0x10, 255}, 1},
        {"gradient.png", 192, 128, 191, 127, {255, 255, 255, 255}, 1},
        {"logo.webp", 320, 160, 62, 80, {0x1E, 0x3C, 0xD8, 255}, 1},
        {"drawing.gif", 512, 512, 300, 200, {255, 255, 255, 255}, 0},
        {"drawing.gif", 512, 512, 40, 100, {0, 0, 0, 255}, 1},
        {"photo.jpg", 320, 240, 250, 62, {0xFF, 0xD0, 0x20, 255}, 40},
    };
    for (const Case& c : cases) {
        const Picture p = loadPicture(testPicture(c.file));
        // The size is asserted before a pixel is taken, because pixelOf does not check its
        // coordinates.
        ASSERT_EQ(p.width, c.width) << c.file;
        ASSERT_EQ(p.height, c.height) << c.file;
        const Rgba got = pixelOf(p, c.x, c.y);
        // Channels are unsigned bytes; widened to int, the difference can be negative before abs
        // takes its size.
        for (int i = 0; i < 4; ++i)
            EXPECT_LE(std::abs(int(got[i]) - int(c.expected[i])), c.tolerance) << c.file << " " << c.x << "," << c.y << " channel " << i;
    }
    const auto bmp = fileBytes(testPicture("screenshot.bmp"));
    const Picture shot = decodePicture(bmp, "screenshot.bmp");
    ASSERT_EQ(shot.width, 384u);
    // A step of 5 across lands on even and odd columns in turn, so both halves of the packed bytes
    // are compared.
    for (unsigned y = 0; y < shot.height; y += 7)
        for (unsigned x = 0; x < shot.width; x += 5) ASSERT_EQ(pixelOf(shot, x, y), bmpPixel(bmp, x, y)) << x << "," << y;
}

// Each bad input must raise PictureError with a text that begins with the input's name and
// contains the reason. Any other exception type passes the catch and fails the test.
TEST(PictureFormats, RefusesOthersDamagedAndHugeOnesSayingWhy) {
    // A PNG whose header claims 20000 x 20000 pixels, and no pixels.
    auto hugePng = [] {
        // The PNG signature, then the header chunk's length of 13 and its type; the 13 bytes of
        // data follow.
        std::vector<std::uint8_t> b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
        // PNG numbers are big-endian, so the highest byte goes first. The sides multiply to 400
        // million pixels, far over the limit of 25 million named in the message.
        for (const std::uint32_t side : {20000u, 20000u})
            for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::uint8_t(side >> shift));
        for (const std::uint8_t v : {8, 2, 0, 0, 0}) b.push_back(v);  // 8-bit RGB
        // The checksum covers the chunk's type and data, 4 + 13 = 17 bytes, starting after the
        // 8-byte signature and the 4-byte length. With it correct, the header is intact and the
        // claimed size is what remains to be refused.
        const auto crc = static_cast<std::uint32_t>(::crc32(0, b.data() + 12, 17));
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::uint8_t(crc >> shift));
        for (const int v : {0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}) b.push_back(std::uint8_t(v));  // IEND
        return b;
    };
    const auto png = fileBytes(testPicture("gradient.png"));
    // Signature and header survive in the first 200 bytes, so the input is recognised as a PNG
    // before it turns out to be damaged.
    const std::vector<std::uint8_t> cut(png.begin(), png.begin() + 200);
    // The s suffix keeps the zero bytes; built from a plain char pointer, the string would end at
    // the first of them.
    const std::string tiff = "II*\0\x08\0\0\0\0\0\0\0\0\0"s;
    // The name is both the input's name given to the decoder and the prefix expected in its
    // message. The rle bytes are a BMP header that ends after the compression field, where 1
    // stands for run-length coding.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* says;
    } cases[] = {
        {"tiff", {tiff.begin(), tiff.end()}, "give a PNG, JPEG, GIF, BMP or WebP"},
        {"cut", cut, "not a PNG picture the sender can read"},
        {"huge", hugePng(), "at most 25 million pixels"},
        {"empty", {}, "give a PNG"},
        {"rle", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0},
         "compressed (RLE) BMP"},
    };
    for (const Case& c : cases) {
        try {
            decodePicture(c.bytes, c.name);
            // Reached when the decoder returns normally, which is a failure for these inputs.
            ADD_FAILURE() << c.name << " was read";
        } catch (const PictureError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.name, 0), 0u) << "names the input: " << e.what();
        }
    }
}

// Checks the nearest ink for a colour under two ink sets, then the separate rule for strokes, then
// the ink lists that must be refused.
TEST(InkMatching, AColourBecomesTheInkAPersonWouldPick) {
    struct Case {
        const char* what;
        std::array<std::uint8_t, 3> rgb;
        Ink full, blackAndRedOnly;
    };
    // Neighbouring colours mark where the choice tips: with black and red alone, 255,255,0 goes to
    // white, but 255,221,0 already goes to red.
    const Case cases[] = {
        {"the inks themselves", {255, 0, 0}, Ink::Red, Ink::Red},
        {"blue", {0, 0, 255}, Ink::Blue, Ink::Black},
        {"yellow: greenish, no white", {255, 255, 0}, Ink::Green, Ink::White},
        {"a golden sun", {255, 221, 0}, Ink::Green, Ink::Red},
        {"orange", {255, 150, 0}, Ink::Red, Ink::Red},
        {"cyan", {0, 255, 255}, Ink::Green, Ink::White},
        {"magenta", {255, 0, 255}, Ink::Red, Ink::Red},
        {"navy", {0, 0, 80}, Ink::Blue, Ink::Black},
        {"a mid grey is no red", {128, 128, 128}, Ink::White, Ink::White},
        {"a dark grey", {70, 70, 70}, Ink::Black, Ink::Black},
        {"cream", {255, 250, 220}, Ink::White, Ink::White},
        {"skin", {230, 180, 150}, Ink::White, Ink::White},
        {"dark green", {0, 100, 0}, Ink::Green, Ink::Black},
    };
    // A default InkSet has all the inks. White is not named in the second set and is still
    // expected as a result, since it is the paper.
    const InkMatcher all{InkSet{}}, two{InkSet::parse("black,red")};
    for (const Case& c : cases) {
        // The matcher takes linear light, so the sRGB bytes are converted first; passing them on
        // merely scaled would make mid tones too bright.
        const Linear light{linearFromSrgb(c.rgb[0]), linearFromSrgb(c.rgb[1]), linearFromSrgb(c.rgb[2])};
        EXPECT_EQ(inkName(all.nearest(light)), inkName(c.full)) << c.what;
        EXPECT_EQ(inkName(two.nearest(light)), inkName(c.blackAndRedOnly)) << c.what << ", black and red only";
    }
    // A stroke never takes its paper's ink: grey on white is black, on black white.
    EXPECT_EQ(all.stroke({0.3f, 0.3f, 0.3f}, Ink::White), Ink::Black);
    EXPECT_EQ(all.stroke({0.2f, 0.2f, 0.2f}, Ink::Black), Ink::White);
    EXPECT_EQ(all.stroke({1.0f, 0.5f, 0.5f}, Ink::White), Ink::Red);
    // An unknown name, an empty item between commas, and white listed as an ink are all refused.
    EXPECT_THROW(InkSet::parse("black,purple"), std::invalid_argument);
    EXPECT_THROW(InkSet::parse("black,,red"), std::invalid_argument);
    EXPECT_THROW(InkSet::parse("white"), std::invalid_argument);
}

TEST(InkMatching, TheThresholdIsTheGreyThatSplitsBlackFromWhite) {
    // A grey of light y is black below the threshold and white above it, whatever the
    // threshold (the default: where OKLab puts the middle grey).
    for (const float threshold : {0.125f, 0.3f, 0.5f, 0.7f}) {
        // The matcher is built anew for each threshold, since the threshold is fixed at
        // construction.
        const InkMatcher matcher(InkSet{}, threshold);
        // The nearest probes stay 5 % away from the threshold on either side, so rounding cannot
        // decide them: for 0.5 they are 0.475 and 0.525.
        for (const float y : {0.0f, threshold * 0.5f, threshold * 0.95f})
            EXPECT_EQ(inkName(matcher.nearest(Linear{y, y, y})), "black") << y << " at " << threshold;
        for (const float y : {threshold * 1.05f, (1 + threshold) / 2, 1.0f})
            EXPECT_EQ(inkName(matcher.nearest(Linear{y, y, y})), "white") << y << " at " << threshold;
    }
    // These two greys close in on the default. OKLab's lightness of a grey is the cube root of its
    // light, so the middle, 0.5, lies at 0.5 cubed = 0.125.
    EXPECT_EQ(inkName(InkMatcher(InkSet{}).nearest(Linear{0.12f, 0.12f, 0.12f})), "black");
    EXPECT_EQ(inkName(InkMatcher(InkSet{}).nearest(Linear{0.13f, 0.13f, 0.13f})), "white");

    // A threshold may be written as a percentage or as a fraction; both end up as a fraction.
    const std::pair<const char*, float> read[] = {{"50%", 0.5f}, {"12.5%", 0.125f}, {"0.3", 0.3f}, {"99%", 0.99f}};
    for (const auto& [text, value] : read) EXPECT_FLOAT_EQ(parseThreshold(text), value) << text;
    // Both ends of the range are refused, as is text after the number. "nan" and "inf" are numbers
    // to the C library's parsers, and nan fails every comparison, so a range check has to be
    // written with it in mind.
    for (const char* bad : {"", "%", "half", "50%%", "0%", "100%", "1.5", "nan", "inf", "5x"})
        EXPECT_THROW(parseThreshold(bad), std::invalid_argument) << bad;
}

// Rectangles on the screen are x, y, width and height; the part taken from the source is given by
// its two corners.
TEST(Placement, FitsCropsAndPlacesTheBox) {
    struct Case {
        const char* what;
        unsigned width, height;
        PlacementRequest request;
        ScreenRect box, content;
        SourceRect source;
    };
    // Fitting 256 x 128 halves it to 128 x 64 and leaves (128 - 64) / 2 = 32 rows on either side.
    // Cropping takes the 128 columns from (256 - 128) / 2 = 64 to 192. In the 40 x 30 box a square
    // becomes 30 x 30, moved in by 5 to x = 15. The last case shows that a small picture is
    // enlarged to fill its box.
    const Case cases[] = {
        {"wide, fitted: centred with margins above and below", 256, 128, {}, {0, 0, 128, 128}, {0, 32, 128, 64}, {0, 0, 256, 128}},
        {"wide, cropped: the middle square", 256, 128, {Fitting::Crop, {}, {}}, {0, 0, 128, 128}, {0, 0, 128, 128}, {64, 0, 192, 128}},
        {"a box at a corner", 100, 100, {Fitting::Fit, std::pair{10, 20}, std::pair{40, 30}}, {10, 20, 40, 30}, {15, 20, 30, 30}, {0, 0, 100, 100}},
        {"a box centred", 50, 50, {Fitting::Fit, {}, std::pair{64, 64}}, {32, 32, 64, 64}, {32, 32, 64, 64}, {0, 0, 50, 50}},
    };
    for (const Case& c : cases) {
        const Placement p = place(c.width, c.height, c.request);
        EXPECT_EQ(p.box, c.box) << c.what;
        EXPECT_EQ(p.content, c.content) << c.what;
        EXPECT_DOUBLE_EQ(p.source.x0, c.source.x0) << c.what;
        EXPECT_DOUBLE_EQ(p.source.x1, c.source.x1) << c.what;
        EXPECT_DOUBLE_EQ(p.source.y1, c.source.y1) << c.what;
    }
    // A box must lie wholly on the 128-pixel screen: 100 + 64 runs past its edge, -1 starts before
    // it, and a width of 0 leaves no box.
    EXPECT_THROW(place(10, 10, {Fitting::Fit, std::pair{100, 0}, std::pair{64, 64}}), std::invalid_argument);
    EXPECT_THROW(place(10, 10, {Fitting::Fit, std::pair{-1, 0}, {}}), std::invalid_argument);
    EXPECT_THROW(place(10, 10, {Fitting::Fit, {}, std::pair{0, 64}}), std::invalid_argument);
    EXPECT_EQ(parseSize("64x48"), (std::pair{64, 48}));
    EXPECT_EQ(parsePoint("10,20"), (std::pair{10, 20}));
    // Both numbers are required, and nothing may follow the second.
    EXPECT_THROW(parseSize("64"), std::invalid_argument);
    EXPECT_THROW(parsePoint("10,2x"), std::invalid_argument);
}

// The choice is made from the pixels alone. A smooth gradient counts with the photos, although it
// has no more detail than a drawing.
TEST(Resampling, TellsDrawingsFromPhotos) {
    const std::pair<const char*, Resampling> cases[] = {{"photo.jpg", Resampling::Area}, {"gradient.png", Resampling::Area},
                                                       {"logo.webp", Resampling::Lines}, {"drawing.gif", Resampling::Lines},
                                                       {"screenshot.bmp", Resampling::Lines}};
    for (const auto& [file, expected] : cases)
        EXPECT_EQ(detectResampling(loadPicture(testPicture(file)), {1, 1, 1}), expected) << file;
}

// The shapes of drawing.gif (scripts/make-test-pictures.sh), in its pixels: each stroke
// as a path of points.
std::vector<std::vector<std::pair<double, double>>> drawingStrokes() {
    // A closed shape repeats its first point at the end, because strokeGaps walks between
    // neighbouring points and would otherwise miss the last side.
    std::vector<std::vector<std::pair<double, double>>> strokes{
        {{40, 40}, {200, 40}, {200, 160}, {40, 160}, {40, 40}},
        {{120, 260}, {144, 330}, {216, 330}, {158, 372}, {180, 444}, {120, 400}, {60, 444}, {82, 372}, {24, 330}, {96, 330}, {120, 260}},
        {{260, 300}, {480, 300}, {370, 470}, {260, 300}},
        {{30, 490}, {490, 490}},
        {{250, 40}, {250, 200}},  // one pixel wide
    };
    std::vector<std::pair<double, double>> circle;
    // Steps of pi / 32 make 64 a full turn; including i = 64 brings the path back to its start.
    for (int i = 0; i <= 64; ++i) circle.emplace_back(360 + 80 * std::cos(i * M_PI / 32), 120 + 80 * std::sin(i * M_PI / 32));
    strokes.push_back(circle);
    return strokes;
}

// The places along the strokes that have no ink within a pixel on the screen (4:1).
int strokeGaps(const InkScreen& screen) {
    // Counts sample points, not stretches of stroke, so one long break adds several.
    int gaps = 0;
    for (const auto& path : drawingStrokes())
        for (std::size_t i = 0; i + 1 < path.size(); ++i)
            for (double t = 0; t < 1; t += 0.1) {
                const double px = path[i].first + t * (path[i + 1].first - path[i].first);
                const double py = path[i].second + t * (path[i + 1].second - path[i].second);
                // Picture rows count from the top and screen rows from the bottom: row 490 becomes
                // 127 - 122 = 5.
                const int x = int(px / 4), y = 127 - int(py / 4);
                bool inked = false;
                // The neighbours are searched because a stroke may land one pixel off after
                // scaling; clamping keeps the search on the screen for strokes near an edge.
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        inked |= screen.at(unsigned(std::clamp(x + dx, 0, 127)), unsigned(std::clamp(y + dy, 0, 127))) != Ink::White;
                gaps += !inked;
            }
    return gaps;
}

// Runs the default settings first, which must choose to keep lines by themselves, and then forces
// averaging for comparison.
TEST(Resampling, KeepsEveryStrokeOfADrawing) {
    const Picture drawing = loadPicture(testPicture("drawing.gif"));
    PictureSettings settings;
    const PictureResult kept = makePicture(drawing, settings);
    EXPECT_EQ(kept.resampling, Resampling::Lines);
    EXPECT_EQ(strokeGaps(kept.chosen.screen), 0);
    // x = 120 lies on the base line, which runs from about 7 to 122 on the screen.
    EXPECT_EQ(kept.chosen.screen.at(120, 127 - 490 / 4), Ink::Red) << "the red line stays red";
    // Strokes are lines, not more: most of the screen stays white.
    unsigned inked = 0;
    for (unsigned y = 0; y < 128; ++y)
        for (unsigned x = 0; x < 128; ++x) inked += kept.chosen.screen.at(x, y) != Ink::White;
    // About 8.5 % of the 16384 pixels. Without this limit, a screen flooded with ink would pass
    // the gap check.
    EXPECT_LT(inked, 1400u);
    settings.resampling = Resampling::Area;  // what a plain average makes of them
    // Also proves that the gap count can fail: the same drawing, averaged, loses strokes in many
    // places.
    EXPECT_GT(strokeGaps(makePicture(drawing, settings).chosen.screen), 50);
}

TEST(Dithering, OrderedRepeatsAndDiffusionMixesAsThePictureIs) {
    // A flat grey of half the light: half white, half black, as a mix and on average.
    Picture grey{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 188)};
    // The fill above set alpha to 188 as well; every fourth byte goes back to 255 so the grey is
    // opaque. As sRGB, 188 is about 0.503 of full light.
    for (std::size_t i = 3; i < grey.rgba.size(); i += 4) grey.rgba[i] = 255;
    for (const Dither d : {Dither::Ordered, Dither::Diffusion}) {
        PictureSettings settings;
        settings.dither = d;
        settings.resampling = Resampling::Area;
        const InkScreen s = makePicture(grey, settings).chosen.screen;
        unsigned black = 0;
        for (unsigned y = 0; y < 128; ++y)
            for (unsigned x = 0; x < 128; ++x) {
                black += s.at(x, y) == Ink::Black;
                EXPECT_TRUE(s.at(x, y) == Ink::Black || s.at(x, y) == Ink::White);
                // The ordered pattern has a period of 8 both ways. The bounds keep the compared
                // pixel on the screen.
                if (d == Dither::Ordered && x + 8 < 128 && y + 8 < 128) {
                    ASSERT_EQ(s.at(x, y), s.at(x + 8, y)) << "the pattern repeats across";
                    ASSERT_EQ(s.at(x, y), s.at(x, y + 8)) << "and down";
                }
            }
        // 16384 is 128 x 128; the tolerance allows about 655 pixels more or fewer than half.
        EXPECT_NEAR(black / 16384.0, 0.5, 0.04) << ditherName(d);
    }
    // Strength 0 is none; less strength, fewer commands.
    const Picture photo = loadPicture(testPicture("photo.jpg"));
    PictureSettings settings;
    settings.dither = Dither::Diffusion;
    settings.strength = 0;
    const PictureResult off = makePicture(photo, settings);
    settings.dither = Dither::None;
    // Compares whole screens, so diffusion at strength 0 must leave no trace in a single pixel.
    EXPECT_TRUE(off.chosen.screen == makePicture(photo, settings).chosen.screen);
    // The settings object is reused and still says None; without this line the two sizes below
    // would say nothing about diffusion.
    settings.dither = Dither::Diffusion;
    settings.strength = 0.4;
    const auto weak = makePicture(photo, settings).chosen.encoding.wireBytes();
    settings.strength = 1;
    EXPECT_LT(weak, makePicture(photo, settings).chosen.encoding.wireBytes());
}

TEST(Dithering, AFlatPicturesAreasCloseToAnInkStayThatInk) {
    // A logo's dark red disc and a grey square of 40 % light on white. Dithered, the disc is
    // a mix of red and black (its mean light is darker than the red ink's); kept flat, it is
    // red; the grey, far from every ink, is a mix of black and white either way.
    const Linear darkRed{linearFromSrgb(0xD8), linearFromSrgb(0x1E), linearFromSrgb(0x1E)};
    LinearImage image(64, 64, {1, 1, 1});
    // The same test draws the shape and later picks the pixels to count, with a smaller radius, so
    // both agree on where it lies.
    auto inDisc = [](int x, int row, int r) { return (x - 18) * (x - 18) + (row - 32) * (row - 32) < r * r; };
    auto inSquare = [](int x, int row, int margin) { return x >= 40 + margin && x < 60 - margin && row >= 20 + margin && row < 44 - margin; };
    for (int row = 0; row < 64; ++row)
        for (int x = 0; x < 64; ++x) {
            if (inDisc(x, row, 15)) image.at(x, row) = darkRed;
            if (inSquare(x, row, 0)) image.at(x, row) = {0.4f, 0.4f, 0.4f};
        }
    // As large as the image, so one image pixel is one screen pixel and no scaling blurs the
    // result.
    const ScreenRect at{0, 0, 64, 64};
    for (const Dither d : {Dither::Diffusion, Dither::Ordered, Dither::Stripes})
        for (const FlatAreas flat : {FlatAreas::Dithered, FlatAreas::Solid}) {
            InkScreen screen;
            const DitherMode mode{d, 1, false, InkMatcher::kCoverageThreshold};
            // The matcher gets the mode's own threshold, so the two cannot disagree about where
            // black ends.
            dither(image, at, mode, InkMatcher(InkSet{}, mode.threshold), flat, screen);
            std::map<Ink, int> disc, square;
            for (int row = 0; row < 64; ++row)
                for (int x = 0; x < 64; ++x) {
                    // The image's row 0 is at the top, the screen's at the bottom.
                    const Ink ink = screen.at(unsigned(x), unsigned(63 - row));
                    // Radius 13 instead of the drawn 15, and a margin of 2 for the square, leave
                    // out the edges, where ink from the dithering of the surroundings may fall.
                    if (inDisc(x, row, 13)) ++disc[ink];
                    if (inSquare(x, row, 2)) ++square[ink];
                }
            const std::string what = describe(mode) + (flat == FlatAreas::Solid ? ", flat areas solid" : "");
            EXPECT_GT(disc[Ink::Red], 0) << what;
            // Looking up a missing key in the map adds it. The size is therefore checked after Red
            // alone was looked up; asking for Black first would make it 2.
            if (flat == FlatAreas::Solid) EXPECT_EQ(disc.size(), 1u) << what << ": red alone";
            else EXPECT_GT(disc[Ink::Black], 0) << what;
            EXPECT_GT(square[Ink::Black], 0) << what;
            EXPECT_GT(square[Ink::White], 0) << what;
        }
}

// Three parts: a search within a budget must beat the fixed ladder of modes, settings the user
// gave must hold throughout, and a picture whose strokes cost too much must fall back to
// averaging.
TEST(Budget, SearchesStrengthsAndThresholdsForWhatTheLadderLeaves) {
    const Picture drawing = loadPicture(testPicture("drawing.gif"));
    PictureSettings settings;
    settings.resampling = Resampling::Area;  // dots along the strokes: a picture a few settings apart
    // Air time is counted in picoseconds, so 450 billion of them make 0.45 s.
    settings.budget = 450'000'000'000;       // 0.45 s
    const PictureResult found = makePicture(drawing, settings);
    EXPECT_LE(found.chosen.airTime, *settings.budget);
    EXPECT_LE(found.tried.size(), 48u) << "a bounded search";
    const SearchSpace space{{}, {}, {}, InkMatcher::kCoverageThreshold};
    double ladderBest = 1e9;
    // The ladder's modes are looked up among the renderings already tried, so the comparison uses
    // the same errors and air times the search saw.
    for (const DitherMode& m : ladder(space))
        for (const Rendering& r : found.tried)
            if (r.mode == m && r.airTime <= *settings.budget) ladderBest = std::min(ladderBest, r.error);
    // The chosen error must be at least 5 % lower than the ladder's best, not merely different by
    // rounding.
    EXPECT_LT(found.chosen.error, ladderBest * 0.95) << "the air time the ladder leaves goes into the picture";

    // What the user fixed stays fixed.
    settings.dither = Dither::Ordered;
    settings.threshold = 0.3f;
    // Every rendering tried is checked, not just the chosen one: the search may not even stray
    // from a fixed setting.
    for (const Rendering& r : makePicture(drawing, settings).tried) {
        EXPECT_EQ(r.mode.dither, Dither::Ordered);
        EXPECT_FLOAT_EQ(r.mode.threshold, 0.3f);
    }

    // A logo whose kept strokes take longer than the budget is averaged instead (and says so).
    const Picture logo = loadPicture(testPicture("logo.webp"));
    PictureSettings tight;
    tight.budget = 450'000'000'000;
    const PictureResult averaged = makePicture(logo, tight);
    EXPECT_EQ(averaged.resampling, Resampling::Area);
    EXPECT_TRUE(averaged.fellBackToArea);
    // With 2 s instead of 0.45 s the same logo fits with its strokes kept, which shows that the
    // budget caused the fallback and not the picture.
    tight.budget = 2'000'000'000'000;
    EXPECT_EQ(makePicture(logo, tight).resampling, Resampling::Lines);
}

TEST(Budget, GivesTheBestPictureThatFitsOrSaysWhatWould) {
    const Picture photo = loadPicture(testPicture("photo.jpg"));
    PictureSettings settings;
    // A quarter of the screen: each mode costs a quarter, and every rule below holds as for the whole.
    settings.placement.size = {64, 48};
    const PictureResult costs = makePicture(photo, settings);
    ASSERT_EQ(costs.tried.size(), 4u) << "without a budget: the figures of each mode";
    EXPECT_EQ(costs.chosen.mode.dither, Dither::None);
    // The first rendering serves as the undithered reference; the budgets below are multiples of
    // its air time, so they follow the photo and the pacing rather than fixed figures.
    const std::uint64_t none = costs.tried[0].airTime;
    // The smallest budget equals the undithered cost exactly, so a picture that uses up its budget
    // to the last unit must still count as fitting.
    for (const std::uint64_t budget : {none, 2 * none, 4 * none, 20 * none}) {
        settings.budget = budget;
        const PictureResult best = makePicture(photo, settings);
        EXPECT_LE(best.chosen.airTime, budget);
        // The reported time must be the one computed from the commands that would really be sent,
        // at the same pacing, and not an estimate.
        EXPECT_EQ(best.chosen.airTime, command::pacedSendTime(best.chosen.encoding.commands, settings.pacing));
        for (const Rendering& r : best.tried)
            if (r.airTime <= budget) {
                // Of the renderings that fit, none may have a smaller error than the chosen one;
                // those over budget are left out, however good they are.
                EXPECT_LE(best.chosen.error, r.error) << describe(r.mode);
            }
        // With just the undithered time available, the undithered picture may be the best one, so
        // an improvement is demanded for the larger budgets alone.
        if (budget > none) {
            EXPECT_LT(best.chosen.error, costs.tried[0].error) << "more time, a better picture";
        }
    }
    // Half the undithered time is too little for any mode, so the call must throw rather than
    // return a picture over budget.
    settings.budget = none / 2;
    EXPECT_THROW(makePicture(photo, settings), BudgetError);
}

}  // namespace
}  // namespace beamdraw::send::test
