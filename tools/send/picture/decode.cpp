/*
 * Reads a picture's bytes and decodes them to 8-bit RGBA. readPictureBytes() takes in a file or
 * standard input up to a size limit, and decodePicture() goes from the cheap tests to the costly
 * work: signature, BMP compression, header and dimensions, and only then the pixels. Leptonica
 * does the decoding, and its 32-bit words are unpacked into the byte order of Picture. Refusals
 * are thrown as PictureError with the picture's name in the text.
 */
#include "decode.h"

#include "common/input_file.h"

#include <leptonica/allheaders.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace beamdraw::send {
namespace {

constexpr const char* kFormats = "PNG, JPEG, GIF, BMP or WebP";

// A unique_ptr owns each PIX, so a throw half way through decodePicture() still releases it;
// pixDestroy wants the pointer's address because it also sets it to null.
struct PixFree {
    void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixHandle = std::unique_ptr<PIX, PixFree>;

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
    // The length is tested first, so short or empty input is a mismatch and memcmp reads nothing
    // past the end.
    return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// The kind of picture from its first bytes, or nullptr for any other.
const char* kindOf(std::span<const std::uint8_t> bytes) {
    if (startsWith(bytes, "\x89PNG\r\n\x1a\n")) return "PNG";
    if (startsWith(bytes, "\xFF\xD8\xFF")) return "JPEG";
    if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) return "GIF";
    // Two letters alone could begin many a text, so a BMP must also have a minimum length.
    if (startsWith(bytes, "BM") && bytes.size() >= 26) return "BMP";
    // RIFF is a container for other kinds too, so the name at byte 8, behind the four-byte size,
    // decides.
    if (startsWith(bytes, "RIFF") && startsWith(bytes, "WEBP", 8)) return "WebP";
    return nullptr;
}

// Leptonica reports on standard error; the sender says what went wrong in its own words.
class QuietLeptonica {
public:
    // setMsgSeverity returns the level it replaces, which the destructor puts back on every way
    // out, a throw included. The level is the library's global one, so it holds beyond this
    // object's own calls.
    QuietLeptonica() : previous_(setMsgSeverity(L_SEVERITY_NONE)) {}
    ~QuietLeptonica() { setMsgSeverity(previous_); }
    QuietLeptonica(const QuietLeptonica&) = delete;
    QuietLeptonica& operator=(const QuietLeptonica&) = delete;

private:
    l_int32 previous_;
};

}  // namespace

std::string pictureName(const std::filesystem::path& path) { return path == "-" ? "standard input" : path.string(); }

Picture decodePicture(std::span<const std::uint8_t> bytes, const std::string& name) {
    const char* kind = kindOf(bytes);
    if (kind == nullptr)
        throw PictureError(name + " is not a picture the sender reads: give a " + kFormats + " file");
    // Bytes 30 to 33 hold the compression method, lowest byte first; 1 and 2 are the run-length
    // kinds.
    if (std::string_view(kind) == "BMP" && bytes.size() >= 34 && (bytes[30] == 1 || bytes[30] == 2) &&
        bytes[31] == 0 && bytes[32] == 0 && bytes[33] == 0)
        throw PictureError(name + " is a compressed (RLE) BMP picture, which the sender does not read: save it "
                                  "uncompressed, or as PNG");
    const QuietLeptonica quiet;
    l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormapped = 0;
    if (pixReadHeaderMem(bytes.data(), bytes.size(), &format, &width, &height, &bps, &spp, &colormapped) != 0)
        throw PictureError(name + " is not a " + kind + " picture the sender can read (its header is damaged)");
    // The sides are tested for sign before the casts, and the product is taken in 64 bits. 5000 x
    // 5000 is exactly the limit and passes; 16384 x 1526 has both sides allowed but 25,001,984
    // pixels and is refused.
    if (width <= 0 || height <= 0 || unsigned(width) > kMaxPictureSide || unsigned(height) > kMaxPictureSide ||
        std::uint64_t(width) * std::uint64_t(height) > kMaxPicturePixels)
        throw PictureError(name + ": " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels: give a picture of at most 25 million pixels, neither side over " +
                           std::to_string(kMaxPictureSide));
    const PixHandle decoded(pixReadMem(bytes.data(), bytes.size()));
    if (!decoded) throw PictureError(name + " is not a " + kind + " picture the sender can read (damaged or cut short)");
    // Any depth, with or without a colour map, as 32-bit RGBA (one word a pixel, red in
    // the top byte).
    const bool alpha = pixGetSpp(decoded.get()) == 4;
    const PixHandle rgb(pixConvertTo32(decoded.get()));
    // The loop below runs to the header's size, so decoded pixels of a smaller size would send it
    // outside the image's data.
    if (!rgb || pixGetWidth(rgb.get()) != width || pixGetHeight(rgb.get()) != height)
        throw PictureError(name + ": the " + kind + " picture's pixels cannot be read");
    Picture picture;
    picture.width = unsigned(width);
    picture.height = unsigned(height);
    picture.rgba.resize(std::size_t(width) * std::size_t(height) * 4);
    const l_uint32* data = pixGetData(rgb.get());
    const l_int32 wpl = pixGetWpl(rgb.get());
    std::uint8_t* out = picture.rgba.data();
    for (l_int32 y = 0; y < height; ++y) {
        const l_uint32* line = data + std::size_t(y) * std::size_t(wpl);
        for (l_int32 x = 0; x < width; ++x, out += 4) {
            const l_uint32 word = line[x];
            out[0] = std::uint8_t(word >> L_RED_SHIFT);
            out[1] = std::uint8_t(word >> L_GREEN_SHIFT);
            out[2] = std::uint8_t(word >> L_BLUE_SHIFT);
            // Without a fourth sample the word's alpha byte says nothing of opacity, so the pixel
            // is made opaque.
            out[3] = alpha ? std::uint8_t(word >> L_ALPHA_SHIFT) : 255;
        }
    }
    return picture;
}

std::vector<std::uint8_t> readPictureBytes(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes;
    if (path == "-") {
        // A pipe has no size: read until its end, refusing more than a picture needs.
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw PictureError(std::string("standard input cannot be read: ") + std::strerror(errno));
            if (got == 0) break;
            // Tested before the insert, so the vector never holds more than the limit.
            if (bytes.size() + std::size_t(got) > kMaxPictureBytes)
                throw PictureError("standard input holds more than " + std::to_string(kMaxPictureBytes >> 20) +
                                   " MiB: give a smaller picture");
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        if (bytes.empty()) throw PictureError("standard input is empty: pipe a " + std::string(kFormats) + " picture into it");
        return bytes;
    }
    try {
        const std::vector<char> read = readRegularFile(path, kMaxPictureBytes);
        bytes.assign(read.begin(), read.end());
    } catch (const InputFileError& e) {
        std::error_code error;
        if (e.reason() == InputFileError::Reason::CannotOpen && !std::filesystem::exists(path, error))
            throw PictureError(path.string() + ": no such file: give a " + kFormats + " picture");
        throw PictureError(path.string() + " cannot be read as a picture: " + e.what());
    }
    return bytes;
}

}  // namespace beamdraw::send
