// The device's 128 x 128 colour screen, held as RGB 5-6-5.
//
// Coordinates: the origin (0, 0) is the bottom-left pixel; x grows to the right and y
// grows upward, both 0..127. Pixel (x, y) lies in framebuffer row 127 - y, column x
// (row 0 is the top of the picture, as a PNG shows it). Coordinates arrive as unsigned
// 32-bit values, exactly as the firmware passes them: a value of 128 or more lies beyond
// the right or the top edge and is clipped, never wrapped.
//
// - Areas: fillArea(x, y, w, h) covers columns x..x+w-1 and rows y..y+h-1, (x, y) being
//   its lower-left corner; (0, 0, 128, 128) is the whole screen.
// - Segments: Bresenham's line, both end points drawn, in any direction; the pixels are
//   the same whichever end comes first. For each step along the longer axis the pixel
//   nearest the ideal line is taken (a tie goes away from the left or lower end).
// - Text: (x, y) is the lower-left corner of the first character's cell; cells of the
//   font's size follow to the right, without wrapping. Text is black ink only: a glyph's
//   set pixels become black and the rest of its cell keeps what was there, so text shows
//   on the white screen and a space never erases a neighbour it overlaps.
// - Initial screen: white. The host's menu leaves its white background on the screen when
//   it starts an application, and that is what shows until the application draws.
#pragma once

#include "colour.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace beamdraw::device {

class Font;

// The pixels drawSegment sets for a segment, on the screen only, in order along its longer
// axis from its lower end; `visit` returns false to stop the walk.
void forEachSegmentPixel(std::uint32_t x1, std::uint32_t y1, std::uint32_t x2, std::uint32_t y2,
                         const std::function<bool(std::int64_t x, std::int64_t y)>& visit);

class Display {
public:
    static constexpr unsigned kWidth = 128;
    static constexpr unsigned kHeight = 128;

    explicit Display(Rgb565 initial = kWhite);

    // Throws std::out_of_range outside the screen.
    Rgb565 pixel(unsigned x, unsigned y) const;
    // Row 0 is the top row of the picture (y 127).
    std::span<const Rgb565, kWidth> framebufferRow(unsigned row) const;

    void fillArea(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height, Rgb565 colour);
    void plotPoint(std::uint32_t x, std::uint32_t y, Rgb565 colour);
    void drawSegment(std::uint32_t x1, std::uint32_t y1, std::uint32_t x2, std::uint32_t y2, Rgb565 colour);
    // Each byte of text is the Latin-1 character of that code.
    void drawText(std::uint32_t x, std::uint32_t y, std::string_view text, const Font& font, Rgb565 ink = kBlack);

private:
    // Sets a pixel given in 64-bit device coordinates when it lies on the screen.
    void plotClipped(std::int64_t x, std::int64_t y, Rgb565 colour);

    std::array<Rgb565, kWidth * kHeight> pixels_;
};

}  // namespace beamdraw::device
