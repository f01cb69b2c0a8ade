// The one rule for texts that reach the device: what its font shows goes out as the
// device's bytes, the rest is refused (saying what and where, never with the raw byte) or
// sent as '?' with a warning. The rule is held against the font the kit ships.
#include "command/device_text.h"

#include "common/kit_files.h"
#include "device/font.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace beamdraw::command {
namespace {

using namespace std::string_literals;

struct TextCase {
    const char* name;
    std::string typed;
    std::string bytes;    // what the device gets; empty when refused
    std::string refusal;  // part of the message, or "" when it goes out
};

class TextRule : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextRule, GivesTheDeviceBytesOrSaysWhatTheFontCannotShow) {
    const TextCase& c = GetParam();
    try {
        const DeviceText text = toDeviceText(c.typed, Unshowable::Refuse, 11);
        EXPECT_EQ(c.refusal, "") << "went out as " << text.bytes;
        EXPECT_EQ(text.bytes, c.bytes);
        EXPECT_FALSE(text.warning);
    } catch (const UnshowableText& e) {
        ASSERT_NE(c.refusal, "") << e.what();
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        const std::string message = e.what();
        EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
        })) << "a control byte in the message";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextRule,
    ::testing::Values(
        TextCase{"Ascii", "Print(1,2,Hi)", "Print(1,2,Hi)", ""},
        TextCase{"Latin1InUtf8", "caf\xC3\xA9 \xC2\xB0", "caf\xE9 \xB0", ""},
        TextCase{"FirstAndLastOfTheUpperHalf", "\xC2\xA0\xC3\xBF", "\xA0\xFF", ""},
        TextCase{"SpaceAndTilde", " ~", " ~", ""},
        TextCase{"EuroSign", "ab\xE2\x82\xAC", "", "'\xE2\x82\xAC' (U+20AC) at column 13"},
        TextCase{"FirstBeyondLatin1", "\xC4\x80", "", "(U+0100) at column 11"},
        TextCase{"Escape", "x\x1B[2J", "", "the control character U+001B (escape) at column 12"},
        TextCase{"Tab", "a\tb", "", "U+0009 (tab)"},
        TextCase{"Delete", "\x7F", "", "U+007F (delete)"},
        TextCase{"C1ControlInUtf8", "\xC2\x85", "", "the control character U+0085"},
        TextCase{"RawLatin1Byte", "caf\xE9", "", "byte 0xE9 at column 14, which is not UTF-8"},
        TextCase{"OverlongSlash", "\xC0\xAF", "", "byte 0xC0 at column 11, which is not UTF-8"},
        TextCase{"Surrogate", "\xED\xA0\x80", "", "byte 0xED"},
        TextCase{"CutSequence", "ok\xC3", "", "byte 0xC3 at column 13"},
        TextCase{"Nul", "a\0b"s, "", "U+0000 (NUL)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextRule, ReplacesWhatTheFontCannotShowAndSaysSo) {
    const DeviceText text = toDeviceText("a\xE2\x82\xAC" "b\x01\xE9" "c", Unshowable::Replace);
    EXPECT_EQ(text.bytes, "a?b??c") << "one '?' a character (or a byte that is not UTF-8)";
    ASSERT_TRUE(text.warning);
    EXPECT_NE(text.warning->find("3 characters the device's font cannot show are sent as '?'"), std::string::npos)
        << *text.warning;
    EXPECT_NE(text.warning->find("(U+20AC) at column 2"), std::string::npos) << *text.warning;
    EXPECT_NE(text.warning->find("U+0001 at column 6"), std::string::npos) << *text.warning;

    const DeviceText many = toDeviceText(std::string(1000, '\x02'), Unshowable::Replace);
    EXPECT_EQ(many.bytes, std::string(1000, '?'));
    EXPECT_LT(many.warning->size(), 400u) << "a bounded warning, not one line per character";
    EXPECT_NE(many.warning->find("1000 characters"), std::string::npos) << *many.warning;
}

// The rule is the font's: each byte it lets through has a glyph of its own in the font
// the kit ships, each one it keeps back has none (it would be drawn as the font's
// replacement glyph).
TEST(TextRule, LetsThroughExactlyTheBytesTheFontHasGlyphsFor) {
    const device::Font font = device::Font::load(kitDataFile("Lat15-VGA8.psf.gz"));
    const auto bitmap = [&font](char32_t character) {
        const device::Glyph glyph = font.glyph(character);
        std::string ink;
        for (unsigned row = 0; row < glyph.height(); ++row)
            for (unsigned column = 0; column < glyph.width(); ++column) ink += glyph.ink(column, row) ? '#' : '.';
        return ink;
    };
    const std::string replacement = bitmap(U'\uFFFD');
    for (unsigned byte = 0; byte < 256; ++byte) {
        const bool ownGlyph = bitmap(static_cast<char32_t>(byte)) != replacement;
        EXPECT_EQ(fontShows(static_cast<unsigned char>(byte)), ownGlyph) << "byte 0x" << std::hex << byte;
    }
}

}  // namespace
}  // namespace beamdraw::command
