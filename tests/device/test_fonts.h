// Small console fonts made by the tests, so glyph pixels are known exactly.
#pragma once

#include <zlib.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw::device::testing {

// A glyph drawn as rows of '#' (ink) and '.' (none), top row first.
struct TestGlyph {
    char32_t character;
    std::vector<std::string> rows;
};

// An 8 x 8 'F': asymmetric both ways, so a flipped or shifted glyph shows.
inline TestGlyph letterF() {
    return {U'F', {"######..", "#.......", "#.......", "#####...", "#.......", "#.......", "#.......", "........"}};
}

inline void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void appendBitmap(std::vector<std::uint8_t>& out, const TestGlyph& glyph, unsigned width, unsigned height) {
    const unsigned bytesPerRow = (width + 7) / 8;
    for (unsigned row = 0; row < height; ++row) {
        std::vector<std::uint8_t> bytes(bytesPerRow, 0);
        for (unsigned column = 0; column < width; ++column) {
            if (row < glyph.rows.size() && column < glyph.rows[row].size() && glyph.rows[row][column] == '#') {
                bytes[column / 8] |= static_cast<std::uint8_t>(0x80 >> (column % 8));
            }
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
}

// PSF2 with a Unicode table: glyph i stands for glyphs[i].character.
inline std::vector<std::uint8_t> psf2(unsigned width, unsigned height, const std::vector<TestGlyph>& glyphs) {
    std::vector<std::uint8_t> out = {0x72, 0xB5, 0x4A, 0x86};
    appendLe32(out, 0);   // version
    appendLe32(out, 32);  // header size
    appendLe32(out, 1);   // has a Unicode table
    appendLe32(out, static_cast<std::uint32_t>(glyphs.size()));
    appendLe32(out, height * ((width + 7) / 8));
    appendLe32(out, height);
    appendLe32(out, width);
    for (const TestGlyph& glyph : glyphs) appendBitmap(out, glyph, width, height);
    for (const TestGlyph& glyph : glyphs) {
        if (glyph.character >= 0x80) throw std::logic_error("test fonts map ASCII only");
        out.push_back(static_cast<std::uint8_t>(glyph.character));
        out.push_back(0xFF);
    }
    return out;
}

// PSF1, 256 glyphs of 8 x height, with a Unicode table: glyph i stands for glyphs[i].character.
inline std::vector<std::uint8_t> psf1(unsigned height, const std::vector<TestGlyph>& glyphs) {
    std::vector<std::uint8_t> out = {0x36, 0x04, 0x02, static_cast<std::uint8_t>(height)};
    for (std::size_t i = 0; i < 256; ++i) appendBitmap(out, i < glyphs.size() ? glyphs[i] : TestGlyph{}, 8, height);
    for (std::size_t i = 0; i < 256; ++i) {
        if (i < glyphs.size()) {
            out.push_back(static_cast<std::uint8_t>(glyphs[i].character));
            out.push_back(static_cast<std::uint8_t>(glyphs[i].character >> 8));
        }
        out.push_back(0xFF);
        out.push_back(0xFF);
    }
    return out;
}

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeGzip(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    gzFile file = gzopen(path.c_str(), "wb");
    gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(file);
}

// A folder of its own for one test, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "beamdraw-device-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace beamdraw::device::testing
