// Loading console fonts: PSF1 and PSF2, compressed or not, and clear errors for files
// that are missing or damaged.
#include "device/font.h"
#include "test_fonts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace beamdraw::device {
namespace {

using namespace testing;

// Gives the rows in the notation the test glyphs are written in, top row first, so a loaded glyph
// can be compared directly with the one it was made from.
std::vector<std::string> inkRows(const Glyph& glyph) {
    std::vector<std::string> rows;
    for (unsigned row = 0; row < glyph.height(); ++row) {
        std::string line;
        for (unsigned column = 0; column < glyph.width(); ++column) line += glyph.ink(column, row) ? '#' : '.';
        rows.push_back(line);
    }
    return rows;
}

const TestGlyph kQuestion{U'?', {".####...", "#....#..", "....#...", "...#....", "...#....", "........", "...#....", "........"}};

TEST(FontTest, Psf1GzipFindsGlyphsThroughItsUnicodeTable) {
    ScratchFolder folder;
    const auto path = folder.path() / "font.psf.gz";
    // 'F' is glyph 1, not glyph 70: only the table can find it.
    writeGzip(path, psf1(8, {kQuestion, letterF()}));
    const Font font = Font::load(path);
    EXPECT_EQ(font.width(), 8u);
    EXPECT_EQ(font.height(), 8u);
    // Two glyphs were given and psf1() pads with 254 blank ones. Slot 70, the code of 'F', is
    // therefore blank, and a lookup by character code would fail the next check.
    EXPECT_EQ(font.glyphCount(), 256u);
    EXPECT_EQ(inkRows(font.glyph(U'F')), letterF().rows);
    EXPECT_EQ(inkRows(font.glyph(U'Z')), kQuestion.rows) << "a missing character is drawn as '?'";
}

TEST(FontTest, Psf2OfAnotherSizeAndBlankForMissingCharacters) {
    ScratchFolder folder;
    const auto path = folder.path() / "font.psf";
    const TestGlyph bar{U'|', {"..#...", "..#...", "..#...", "..#...", "..#...", "..#...", "..#...", "..#...",
                               "..#...", "..#..."}};
    // A row of 6 pixels still takes a whole byte, (6 + 7) / 8 = 1, so a glyph is 10 bytes and the
    // two low bits of each byte are padding that must not appear as columns.
    writeFile(path, psf2(6, 10, {bar}));
    const Font font = Font::load(path);
    EXPECT_EQ(font.width(), 6u);
    EXPECT_EQ(font.height(), 10u);
    EXPECT_EQ(inkRows(font.glyph(U'|')), bar.rows);
    // This font has no '?' to fall back on, so the result is an empty cell of the font's own size.
    EXPECT_EQ(inkRows(font.glyph(U'x')), std::vector<std::string>(10, "......"));
}

TEST(FontTest, LoadsDebiansConsoleFont) {
    if (!std::filesystem::exists(Font::kDefaultPath)) {
        GTEST_SKIP() << Font::kDefaultPath << " is missing: install Debian's console-setup-linux package";
    }
    const Font font = Font::load(Font::kDefaultPath);
    EXPECT_EQ(font.width(), 8u);
    EXPECT_EQ(font.height(), 8u);
    // Counts the rows without ink, those equal to eight dots. So 8 means a blank glyph, and
    // anything lower means at least one row has ink, which is why the letter is checked with
    // less-than.
    auto inkCount = [&](char32_t c) {
        const auto rows = inkRows(font.glyph(c));
        return std::count(rows.begin(), rows.end(), std::string(8, '.'));
    };
    EXPECT_EQ(inkCount(U' '), 8) << "a space has no ink";
    EXPECT_LT(inkCount(U'A'), 8) << "a letter has ink";
}

struct BrokenFontCase {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;  // nothing made: the file is missing
    std::string expected;                                    // part of the message
};

class BrokenFontTest : public ::testing::TestWithParam<BrokenFontCase> {};

TEST_P(BrokenFontTest, SaysWhatIsWrongAndWhatToDo) {
    ScratchFolder folder;
    // The cases share this .gz name even when they write plain bytes. The PSF2 cases expect
    // complaints about the font's contents, so the loader must accept uncompressed data whatever
    // the name says.
    const auto path = folder.path() / "font.psf.gz";
    if (GetParam().make) GetParam().make(path);
    try {
        Font::load(path);
        // FAIL() returns from the test and does not reach the catch. An exception of another type
        // is not caught here, and GoogleTest reports it as a failure.
        FAIL() << "no error";
    } catch (const FontError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(GetParam().expected), std::string::npos) << message;
        EXPECT_NE(message.find(path.string()), std::string::npos) << "names the file: " << message;
        EXPECT_NE(message.find("console-setup-linux"), std::string::npos) << "says what to do: " << message;
    }
}

// The undamaged start for the PSF2 cases: a 32-byte header, 8 bytes of bitmap and 2 bytes of
// table, 42 in all. Each case then changes or drops a single byte.
std::vector<std::uint8_t> validFont() { return psf2(8, 8, {letterF()}); }

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenFontTest,
    ::testing::Values(
        BrokenFontCase{"Missing", nullptr, "does not exist"},
        BrokenFontCase{"Folder", [](const auto& p) { std::filesystem::create_directory(p); }, "not a file"},
        BrokenFontCase{"Empty", [](const auto& p) { writeFile(p, {}); }, "not a PSF1 or PSF2"},
        BrokenFontCase{"TextFile", [](const auto& p) { writeFile(p, {'h', 'e', 'l', 'l', 'o', '\n'}); },
                       "not a PSF1 or PSF2"},
        BrokenFontCase{"CompressedText", [](const auto& p) { writeGzip(p, std::vector<std::uint8_t>(64, 'x')); },
                       "not a PSF1 or PSF2"},
        BrokenFontCase{"GzipCutShort",
                       [](const auto& p) {
                           // The font is 4 + 256 * 16 + 514 = 4614 bytes before compression.
                           // Halving the compressed file keeps a valid gzip start but loses the
                           // end of the stream.
                           writeGzip(p, psf1(16, {letterF()}));
                           std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
                       },
                       "compressed data"},
        BrokenFontCase{"GzipGarbage",
                       [](const auto& p) {
                           std::vector<std::uint8_t> bytes = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
                           // The deflate data after the ten header bytes begins with 0xFF: the
                           // lowest bit marks a last block and the next two, 11, name a reserved
                           // block type, so decompression fails at once.
                           bytes.insert(bytes.end(), 40, 0xFF);
                           writeFile(p, bytes);
                       },
                       "compressed data"},
        BrokenFontCase{"Psf1GlyphsCutShort",
                       [](const auto& p) {
                           auto bytes = psf1(8, {letterF()});
                           // Keeps the 4-byte header and 100 of the 256 glyphs, 804 bytes instead
                           // of 2566.
                           bytes.resize(4 + 100 * 8);
                           writeFile(p, bytes);
                       },
                       "bytes of glyphs"},
        BrokenFontCase{"Psf2GlyphSizeWrong",
                       [](const auto& p) {
                           auto bytes = validFont();
                           bytes[20] = 9;  // bytes per glyph: 8 x 8 needs 8
                           writeFile(p, bytes);
                       },
                       "do not fit"},
        BrokenFontCase{"Psf2AbsurdGlyphs",
                       [](const auto& p) {
                           auto bytes = validFont();
                           // The height is a little-endian field at offset 24, so its second byte
                           // counts in 256s: 8 + 16 * 256 = 4104.
                           bytes[25] = 0x10;  // height 4104
                           writeFile(p, bytes);
                       },
                       "would be"},
        BrokenFontCase{"Psf2TableCutShort",
                       [](const auto& p) {
                           auto bytes = validFont();
                           bytes.pop_back();  // the table's terminator
                           writeFile(p, bytes);
                       },
                       "Unicode table ends early"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace beamdraw::device
