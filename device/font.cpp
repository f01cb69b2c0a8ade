/*
 * Loads a PSF console font into memory and hands out single glyph bitmaps from it. Font::load
 * unpacks the file through zlib, then Font::parse checks the header, copies the bitmaps and builds
 * the map from characters to glyph indices. Header sizes are checked before they are used to index
 * or allocate, and bad data ends in a FontError. Lookups afterwards only read the finished Font,
 * and the Glyph they return is a view into its bitmaps.
 */
#include "font.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace beamdraw::device {
namespace {

// A console font is a few kilobytes; anything far larger is not one (or a gzip bomb).
constexpr std::size_t kMaxFontBytes = 4u << 20;
constexpr unsigned kMaxGlyphSide = 64;  // larger cells make no sense on a 128-pixel screen

constexpr std::uint8_t kPsf1Magic[] = {0x36, 0x04};
constexpr std::uint8_t kPsf2Magic[] = {0x72, 0xB5, 0x4A, 0x86};
constexpr unsigned kPsf1Mode512 = 0x01;
constexpr unsigned kPsf1ModeHasTable = 0x02;
constexpr unsigned kPsf1ModeHasSequences = 0x04;
constexpr std::uint32_t kPsf2FlagHasTable = 0x01;

std::string whatToDo() {
    return std::string("name a PSF console font (.psf or .psf.gz), such as the kit's own "
                       "share/beamdraw/Lat15-VGA8.psf.gz or ") +
           Font::kDefaultPath + " of Debian's console-setup-linux package";
}

FontError corrupt(const std::string& origin, const std::string& problem) {
    return FontError("font '" + origin + "' is damaged: " + problem + "; " + whatToDo());
}

// Closes the file on every way out of readDecompressed, including the throws in its read loop.
struct GzCloser {
    void operator()(gzFile file) const { gzclose(file); }
};

std::vector<std::uint8_t> readDecompressed(const std::filesystem::path& path) {
    std::error_code ec;
    // With an error code passed in, a failed lookup yields false instead of a filesystem_error, so
    // callers see a FontError here too.
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw FontError("font file '" + path.string() +
                        "' does not exist or is not a file: install Debian's console-setup-linux package, or " +
                        whatToDo());
    }
    // gzopen reads files that are not compressed as they are.
    std::unique_ptr<gzFile_s, GzCloser> file(gzopen(path.c_str(), "rb"));
    if (!file) {
        throw FontError("cannot open font file '" + path.string() + "': " + std::strerror(errno) +
                        "; check its permissions");
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[8192];
    for (;;) {
        const int got = gzread(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            int code = 0;
            throw corrupt(path.string(),
                          std::string("its compressed data cannot be read (") + gzerror(file.get(), &code) + ")");
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
        // Checked after each chunk, so the buffer passes the limit by at most 8192 bytes before
        // reading stops.
        if (bytes.size() > kMaxFontBytes) {
            throw corrupt(path.string(), "it unpacks to more than " + std::to_string(kMaxFontBytes) + " bytes");
        }
    }
    // gzread also returns 0 when a gzip stream stops in the middle, so only the error state tells
    // a truncated file from a complete one.
    int code = Z_OK;
    const char* message = gzerror(file.get(), &code);
    if (code != Z_OK && code != Z_STREAM_END) {
        throw corrupt(path.string(), std::string("its compressed data is cut short or broken (") + message + ")");
    }
    return bytes;
}

// Reads forward with a bounds check before each access. It holds a view of the bytes and a
// reference to the origin string, so both must outlive it.
class ByteReader {
public:
    ByteReader(std::span<const std::uint8_t> bytes, std::size_t position, const std::string& origin)
        : bytes_(bytes), position_(position), origin_(origin) {}

    std::uint8_t u8(const char* what) {
        need(1, what);
        return bytes_[position_++];
    }
    std::uint16_t u16(const char* what) {
        need(2, what);
        const auto value = static_cast<std::uint16_t>(bytes_[position_] | (bytes_[position_ + 1] << 8));
        position_ += 2;
        return value;
    }

private:
    void need(std::size_t count, const char* what) const {
        // The position is compared first because the unsigned subtraction would wrap if it lay
        // beyond the end.
        if (position_ > bytes_.size() || bytes_.size() - position_ < count) {
            throw corrupt(origin_, std::string("the ") + what + " ends early");
        }
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_;
    const std::string& origin_;
};

// Little-endian read with no bounds check: parse calls it only after seeing at least 32 bytes, and
// its highest offset, 28, ends at byte 31.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Decodes one UTF-8 code point of a PSF2 Unicode table.
char32_t utf8CodePoint(std::uint8_t lead, ByteReader& reader) {
    unsigned extra = 0;
    char32_t value = 0;
    if (lead < 0x80) return lead;
    // The lead byte gives the number of further bytes and the top bits; each further byte adds six
    // bits. 0xC3 0xA9 starts with 3, then 3 * 64 + 0x29 = 233, U+00E9.
    if ((lead & 0xE0) == 0xC0) { extra = 1; value = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; value = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; value = lead & 0x07; }
    else return U'\uFFFD';
    for (unsigned i = 0; i < extra; ++i) value = (value << 6) | (reader.u8("Unicode table") & 0x3F);
    return value;
}

}  // namespace

Glyph::Glyph(std::span<const std::uint8_t> bits, unsigned width, unsigned height)
    : bits_(bits), width_(width), height_(height), bytesPerRow_((width + 7) / 8) {}

bool Glyph::ink(unsigned column, unsigned row) const {
    if (column >= width_ || row >= height_) return false;
    // Rows are padded to whole bytes. In a 12-pixel-wide glyph a row takes 2 bytes, so column 10
    // of row 3 is in byte 3 * 2 + 1 = 7, shifted right by 7 - 2 = 5.
    const std::uint8_t byte = bits_[row * bytesPerRow_ + column / 8];
    return (byte >> (7 - column % 8)) & 1u;
}

Font::Font(unsigned width, unsigned height, std::size_t glyphCount, std::vector<std::uint8_t> bitmaps,
           std::unordered_map<char32_t, std::size_t> glyphOf)
    : width_(width),
      height_(height),
      glyphCount_(glyphCount),
      bytesPerGlyph_(height * ((width + 7) / 8)),
      bitmaps_(std::move(bitmaps)),
      glyphOf_(std::move(glyphOf)) {
    bitmaps_.resize((glyphCount_ + 1) * bytesPerGlyph_, 0);  // the blank glyph
    // glyphIndex reads glyphCount_ and glyphOf_, both already set by the initialiser list. If
    // neither character is found, replacement_ stays empty.
    replacement_ = glyphIndex(U'\uFFFD');
    if (!replacement_) replacement_ = glyphIndex(U'?');
}

// Without a map the code itself is the index: in a 256-glyph font 'A' gives 65, while U+20AC is
// out of range and gives nullopt.
std::optional<std::size_t> Font::glyphIndex(char32_t character) const {
    if (glyphOf_.empty()) {
        if (character < glyphCount_) return character;
        return std::nullopt;
    }
    if (const auto found = glyphOf_.find(character); found != glyphOf_.end()) return found->second;
    return std::nullopt;
}

// Tries the character, then the replacement, then index glyphCount_, the blank glyph appended by
// the constructor, so the subspan stays inside bitmaps_. The result does not own its bits and must
// not outlive this Font.
Glyph Font::glyph(char32_t character) const {
    const std::size_t index = glyphIndex(character).value_or(replacement_.value_or(glyphCount_));
    return Glyph(std::span(bitmaps_).subspan(index * bytesPerGlyph_, bytesPerGlyph_), width_, height_);
}

Font Font::load(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = readDecompressed(path);
    return parse(bytes, path.string());
}

Font Font::parse(std::span<const std::uint8_t> psf, const std::string& origin) {
    unsigned width = 0, height = 0;
    std::size_t glyphCount = 0, dataStart = 0;
    bool hasTable = false, psf1 = false;

    if (psf.size() >= 4 && std::equal(std::begin(kPsf1Magic), std::end(kPsf1Magic), psf.begin())) {
        psf1 = true;
        const unsigned mode = psf[2];
        width = 8;
        height = psf[3];
        glyphCount = (mode & kPsf1Mode512) ? 512 : 256;
        hasTable = (mode & (kPsf1ModeHasTable | kPsf1ModeHasSequences)) != 0;
        dataStart = 4;
    } else if (psf.size() >= 32 && std::equal(std::begin(kPsf2Magic), std::end(kPsf2Magic), psf.begin())) {
        const std::uint32_t headerSize = le32(psf, 8);
        const std::uint32_t flags = le32(psf, 12);
        const std::uint32_t length = le32(psf, 16);
        const std::uint32_t charSize = le32(psf, 20);
        height = le32(psf, 24);
        width = le32(psf, 28);
        // The header may be longer than the 32 bytes read here, and glyph data starts where it
        // ends. The upper bound keeps the later psf.size() - dataStart from wrapping.
        if (headerSize < 32 || headerSize > psf.size()) {
            throw corrupt(origin, "its header claims " + std::to_string(headerSize) + " bytes");
        }
        if (width == 0 || width > kMaxGlyphSide || height == 0 || height > kMaxGlyphSide) {
            throw corrupt(origin, "its glyphs would be " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        }
        // The stored glyph size must match the one derived from the pixels: 12 x 22 needs 22 * 2 =
        // 44 bytes.
        if (charSize != height * ((width + 7) / 8)) {
            throw corrupt(origin, std::to_string(charSize) + " bytes a glyph do not fit " + std::to_string(width) + " x " +
                                      std::to_string(height) + " pixels");
        }
        // With at most 65536 glyphs of at most 64 * 8 = 512 bytes, the data size computed below
        // stays within 32 MiB and cannot overflow.
        if (length == 0 || length > 65536) {
            throw corrupt(origin, "it claims " + std::to_string(length) + " glyphs");
        }
        glyphCount = length;
        hasTable = (flags & kPsf2FlagHasTable) != 0;
        dataStart = headerSize;
    } else {
        throw FontError("'" + origin + "' is not a PSF1 or PSF2 console font (its first bytes are not a font's "
                        "signature); " + whatToDo());
    }
    // PSF2 heights have passed this test already; it is needed for PSF1, whose height byte can be
    // 0 to 255.
    if (height == 0 || height > kMaxGlyphSide) {
        throw corrupt(origin, "its glyphs would be " + std::to_string(height) + " pixels high");
    }

    const std::size_t bytesPerGlyph = height * ((width + 7) / 8);
    const std::size_t dataSize = glyphCount * bytesPerGlyph;
    if (psf.size() - dataStart < dataSize) {
        throw corrupt(origin, "it holds " + std::to_string(psf.size() - dataStart) + " bytes of glyphs where " +
                                      std::to_string(glyphCount) + " glyphs need " + std::to_string(dataSize));
    }
    std::vector<std::uint8_t> bitmaps(psf.begin() + static_cast<std::ptrdiff_t>(dataStart),
                                      psf.begin() + static_cast<std::ptrdiff_t>(dataStart + dataSize));

    // The Unicode table: for each glyph its characters, then (after a sequence mark)
    // combining sequences that a single-character lookup does not need, then a terminator.
    std::unordered_map<char32_t, std::size_t> glyphOf;
    if (hasTable) {
        ByteReader reader(psf, dataStart + dataSize, origin);
        for (std::size_t glyph = 0; glyph < glyphCount; ++glyph) {
            bool inSequences = false;
            for (;;) {
                char32_t character = 0;
                if (psf1) {
                    const std::uint16_t unit = reader.u16("Unicode table");
                    if (unit == 0xFFFF) break;
                    if (unit == 0xFFFE) { inSequences = true; continue; }
                    character = unit;
                } else {
                    const std::uint8_t lead = reader.u8("Unicode table");
                    // Neither 0xFF nor 0xFE can start a UTF-8 character, so both are tested before
                    // decoding.
                    if (lead == 0xFF) break;
                    if (lead == 0xFE) { inSequences = true; continue; }
                    character = utf8CodePoint(lead, reader);
                }
                // When several glyphs claim a character, the first keeps it. Sequence members are
                // still read, to reach the terminator, but not mapped.
                if (!inSequences) glyphOf.try_emplace(character, glyph);
            }
        }
    }
    return Font(width, height, glyphCount, std::move(bitmaps), std::move(glyphOf));
}

}  // namespace beamdraw::device
