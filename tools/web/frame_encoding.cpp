/*
 * Encodes a screen both compactly and as text: runs of equal pixels are built first, plain pixels
 * replace them unless the runs are strictly shorter, and the chosen bytes become base64. Both
 * encodings write 16-bit values low byte first through one helper.
 */
#include "frame_encoding.h"

namespace beamdraw::web {
namespace {

void putLittleEndian16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFFu));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::vector<std::uint8_t> runs(const ScreenPixels& pixels) {
    std::vector<std::uint8_t> out;
    std::size_t start = 0;
    while (start < pixels.size()) {
        std::size_t end = start + 1;
        while (end < pixels.size() && pixels[end] == pixels[start]) ++end;
        putLittleEndian16(out, pixels[start]);
        // The length fits 16 bits even when a single colour fills the screen, as 128 x 128 is
        // 16384.
        putLittleEndian16(out, static_cast<unsigned>(end - start));
        start = end;
    }
    return out;
}

std::vector<std::uint8_t> raw(const ScreenPixels& pixels) {
    std::vector<std::uint8_t> out;
    out.reserve(pixels.size() * 2);
    for (const std::uint16_t pixel : pixels) putLittleEndian16(out, pixel);
    return out;
}

}  // namespace

std::string toBase64(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Every started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        // Missing bytes count as zero bits and '=' marks their places. The single byte 0xFF gives
        // the indices 63 and 48, hence "/w==".
        const unsigned group = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

EncodedFrame encodeFrame(const ScreenPixels& pixels) {
    std::vector<std::uint8_t> encoded = runs(pixels);
    // With 32768 plain bytes, 8191 runs (32764 bytes) still win, while 8192 runs only tie and go
    // out raw.
    if (encoded.size() < pixels.size() * 2) return {"rle", toBase64(encoded)};
    return {"raw", toBase64(raw(pixels))};
}

}  // namespace beamdraw::web
