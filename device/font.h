// A bitmap font read at run time from a Linux console font (PSF version 1 or 2, plain or
// gzip-compressed), such as Debian's /usr/share/consolefonts/Lat15-VGA8.psf.gz (8 x 8).
//
// Characters are looked up through the font's Unicode table when it has one (a text
// byte stands for the Latin-1 character of that code); a character the font lacks is
// drawn as its replacement glyph (U+FFFD, else '?'), or as a blank cell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace beamdraw::device {

// A font file that is missing, unreadable or not a console font; the message says which
// and what to do.
class FontError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One glyph's bitmap: rows top to bottom, each row's leftmost pixel in the top bit of
// its first byte.
class Glyph {
public:
    Glyph(std::span<const std::uint8_t> bits, unsigned width, unsigned height);
    unsigned width() const { return width_; }
    unsigned height() const { return height_; }
    // Row 0 is the glyph's top row; out-of-range positions have no ink.
    bool ink(unsigned column, unsigned row) const;

private:
    std::span<const std::uint8_t> bits_;
    unsigned width_;
    unsigned height_;
    unsigned bytesPerRow_;
};

class Font {
public:
    static constexpr const char* kDefaultPath = "/usr/share/consolefonts/Lat15-VGA8.psf.gz";

    // Reads a PSF1 or PSF2 file, gzip-compressed or not. Throws FontError.
    static Font load(const std::filesystem::path& path);
    // Parses the bytes of an uncompressed PSF1 or PSF2 font; origin names it in errors.
    static Font parse(std::span<const std::uint8_t> psf, const std::string& origin);

    unsigned width() const { return width_; }
    unsigned height() const { return height_; }
    std::size_t glyphCount() const { return glyphCount_; }

    // The glyph drawn for a character; a blank glyph if the font has none for it.
    Glyph glyph(char32_t character) const;

private:
    Font(unsigned width, unsigned height, std::size_t glyphCount, std::vector<std::uint8_t> bitmaps,
         std::unordered_map<char32_t, std::size_t> glyphOf);
    std::optional<std::size_t> glyphIndex(char32_t character) const;

    unsigned width_;
    unsigned height_;
    std::size_t glyphCount_;
    std::size_t bytesPerGlyph_;
    std::vector<std::uint8_t> bitmaps_;                 // all glyphs, then one blank glyph
    std::unordered_map<char32_t, std::size_t> glyphOf_;  // empty: glyph index = character code
    std::optional<std::size_t> replacement_;
};

}  // namespace beamdraw::device
