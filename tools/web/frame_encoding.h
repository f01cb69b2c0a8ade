// The screen as the page receives it: 128 x 128 RGB 5-6-5 pixels, top row first, in
// whichever of two encodings is shorter, then in base64 for a text event stream.
//
// - "rle": runs of one colour, four bytes each: the colour (16 bits, little-endian), then
//   the run's length (16 bits, little-endian, 1..16384). A drawing on a plain background
//   takes a few hundred runs instead of 32768 bytes.
// - "raw": every pixel, two bytes each, little-endian; for a busy picture whose runs would
//   take more room.
#pragma once

#include "live_snapshot.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::web {

struct EncodedFrame {
    std::string encoding;  // "rle" or "raw"
    std::string base64;
};

EncodedFrame encodeFrame(const ScreenPixels& pixels);
std::string toBase64(std::span<const std::uint8_t> bytes);

}  // namespace beamdraw::web
