// The screen as a PNG: read back with libpng at a scale, and errors that leave no
// half-written or stray files.
#include "device/display.h"
#include "device/png_writer.h"
#include "test_fonts.h"

#include <png.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <vector>

namespace beamdraw::device {
namespace {

using testing::ScratchFolder;
using Rgb = std::array<std::uint8_t, 3>;

struct Picture {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    // Pixels lie row by row from the top-left corner, three bytes each, without padding; column
    // and row must be inside the picture. In a picture 384 wide, column 15 of row 351 starts at
    // (351 * 384 + 15) * 3 = 404397.
    Rgb at(unsigned column, unsigned row) const {
        const std::size_t i = (std::size_t{row} * width + column) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Uses libpng's simplified reader, whose steps depend on their order: the version is set before
// the first call, that call fills in width and height, and the format must be chosen before
// PNG_IMAGE_SIZE, which derives the buffer size from it. A failure in either call becomes a
// runtime_error with libpng's message.
Picture readPng(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error(image.message);
    image.format = PNG_FORMAT_RGB;
    Picture picture{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) throw std::runtime_error(image.message);
    return picture;
}

// Lists the folder's direct entries in no fixed order, so callers compare the count alone.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

TEST(PngWriterTest, RoundTripAtScaleKeepsColoursAndOrientation) {
    ScratchFolder folder;
    const auto path = folder.path() / "screen.png";
    Display display;
    display.plotPoint(0, 0, 0xF800);      // bottom-left, red
    display.plotPoint(127, 127, 0x001F);  // top-right, blue
    display.plotPoint(5, 10, 0x07E0);     // green
    PngWriter(3).write(display, path);

    const Picture picture = readPng(path);
    ASSERT_EQ(picture.width, 384u);
    ASSERT_EQ(picture.height, 384u);
    struct Block { unsigned column, row; Rgb colour; };
    // The display counts y from the bottom and the picture counts rows from the top. Point (5, 10)
    // at scale 3 therefore becomes a block whose top-left pixel is at column 5 * 3 = 15 and row
    // (127 - 10) * 3 = 351.
    for (const Block& block : {Block{0, 381, {255, 0, 0}}, Block{381, 0, {0, 0, 255}}, Block{15, 351, {0, 255, 0}}}) {
        for (unsigned dy = 0; dy < 3; ++dy) {
            for (unsigned dx = 0; dx < 3; ++dx) {
                EXPECT_EQ(picture.at(block.column + dx, block.row + dy), block.colour)
                    << "picture pixel " << block.column + dx << "," << block.row + dy;
            }
        }
    }
    std::size_t notWhite = 0;
    for (unsigned row = 0; row < 384; ++row) {
        for (unsigned column = 0; column < 384; ++column) notWhite += picture.at(column, row) != Rgb{255, 255, 255};
    }
    // Three points of 3 x 3 picture pixels make 27; more would mean that a block spilled over its
    // edge or that the background is not white.
    EXPECT_EQ(notWhite, 27u);
    EXPECT_EQ(filesIn(folder.path()).size(), 1u) << "no temporary file left";
}

TEST(PngWriterTest, TheFastSettingWritesTheSamePixels) {
    ScratchFolder folder;
    Display display;
    display.fillArea(10, 20, 30, 40, 0x001F);
    display.plotPoint(0, 0, 0xF800);
    display.plotPoint(127, 127, 0x07E0);
    // Scales 1 and 32 are the ends of the accepted range. Decoded pixels are compared rather than
    // file bytes, since the two settings may compress differently.
    for (const unsigned scale : {1u, 4u, 32u}) {
        PngWriter(scale, PngWriter::Speed::Small).write(display, folder.path() / "small.png");
        PngWriter(scale, PngWriter::Speed::Fast).write(display, folder.path() / "fast.png");
        const Picture small = readPng(folder.path() / "small.png"), fast = readPng(folder.path() / "fast.png");
        EXPECT_EQ(fast.width, 128u * scale);
        EXPECT_EQ(fast.height, 128u * scale);
        EXPECT_TRUE(fast.rgb == small.rgb) << "scale " << scale;
    }
}

TEST(PngWriterTest, ReplacesAnEarlierPicture) {
    ScratchFolder folder;
    const auto path = folder.path() / "screen.png";
    PngWriter().write(Display(kBlack), path);
    PngWriter().write(Display(kWhite), path);
    // The picture is at least 128 pixels each way, so (64, 64) is inside it at any accepted scale.
    EXPECT_EQ(readPng(path).at(64, 64), (Rgb{255, 255, 255}));
}

TEST(PngWriterTest, RefusesScalesOutsideOneTo32) {
    for (const unsigned scale : {0u, 33u, 100000u}) {
        try {
            // The braces matter: with parentheses this statement would declare a new variable
            // named scale instead of constructing a writer from the loop's value.
            PngWriter{scale};
            FAIL() << "scale " << scale << " accepted";
        } catch (const PngError& error) {
            EXPECT_NE(std::string(error.what()).find("from 1 to 32"), std::string::npos) << error.what();
        }
    }
}

struct BadTargetCase {
    std::string name;
    std::string target;     // below the scratch folder
    bool makeTargetFolder;  // the target exists as a folder
    std::string expected;   // part of the message
};

class PngBadTargetTest : public ::testing::TestWithParam<BadTargetCase> {};

TEST_P(PngBadTargetTest, ThrowsAndLeavesNothingBehind) {
    ScratchFolder folder;
    const auto target = folder.path() / GetParam().target;
    if (GetParam().makeTargetFolder) std::filesystem::create_directory(target);
    try {
        PngWriter().write(Display(), target);
        FAIL() << "no error";
    } catch (const PngError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().expected), std::string::npos) << error.what();
    }
    // The one entry allowed is the folder the test made itself. Otherwise the scratch folder must
    // stay empty, so neither a temporary file nor the missing parent folder may appear.
    EXPECT_EQ(filesIn(folder.path()).size(), GetParam().makeTargetFolder ? 1u : 0u);
}

// Renaming the picture over a FIFO or a device (/dev/null, as root) would replace it.
TEST(PngWriterTarget, ThatIsNoRegularFileIsLeftAsItIs) {
    ScratchFolder folder;
    const auto target = folder.path() / "screen.png";
    // Nothing reads from this FIFO, so a writer that opened it for output would block and hang the
    // test. ASSERT stops here if it cannot be made, as the target would then just be absent.
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    try {
        PngWriter().write(Display(), target);
        FAIL() << "no error";
    } catch (const PngError& error) {
        EXPECT_NE(std::string(error.what()).find("a FIFO (named pipe), not a regular file"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(std::filesystem::status(target).type(), std::filesystem::file_type::fifo);
    EXPECT_EQ(filesIn(folder.path()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Targets, PngBadTargetTest,
                         ::testing::Values(BadTargetCase{"MissingFolder", "no/such/screen.png", false,
                                                         "does not exist: create it or write elsewhere"},
                                           BadTargetCase{"TargetIsAFolder", "screen.png", true,
                                                         "it is a folder, not a file"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace beamdraw::device
