#include "display.h"

#include "font.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace beamdraw::device {
namespace {

constexpr std::int64_t kLastX = Display::kWidth - 1;
constexpr std::int64_t kLastY = Display::kHeight - 1;

std::int64_t sign(std::int64_t value) { return (value > 0) - (value < 0); }

}  // namespace

Display::Display(Rgb565 initial) { pixels_.fill(initial); }

Rgb565 Display::pixel(unsigned x, unsigned y) const {
    if (x >= kWidth || y >= kHeight) {
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is off the 128 x 128 screen");
    }
    return pixels_[(kLastY - y) * kWidth + x];
}

std::span<const Rgb565, Display::kWidth> Display::framebufferRow(unsigned row) const {
    if (row >= kHeight) {
        throw std::out_of_range("framebuffer row " + std::to_string(row) + " does not exist (rows are 0..127)");
    }
    return std::span<const Rgb565, kWidth>(pixels_.data() + row * kWidth, kWidth);
}

void Display::plotClipped(std::int64_t x, std::int64_t y, Rgb565 colour) {
    if (x < 0 || x > kLastX || y < 0 || y > kLastY) return;
    pixels_[static_cast<std::size_t>((kLastY - y) * kWidth + x)] = colour;
}

void Display::fillArea(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                       Rgb565 colour) {
    // 64-bit ends: x + width cannot overflow.
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + width - 1, kLastX);
    const std::int64_t top = std::min<std::int64_t>(std::int64_t{y} + height - 1, kLastY);
    for (std::int64_t row = y; row <= top; ++row) {
        for (std::int64_t column = x; column <= right; ++column) plotClipped(column, row, colour);
    }
}

void Display::plotPoint(std::uint32_t x, std::uint32_t y, Rgb565 colour) { plotClipped(x, y, colour); }

void forEachSegmentPixel(std::uint32_t x1, std::uint32_t y1, std::uint32_t x2, std::uint32_t y2,
                         const std::function<bool(std::int64_t, std::int64_t)>& visit) {
    // Bresenham's line in closed form: the pixel of step i along the longer axis is
    // offset round(i * minor / major) along the shorter one. Closed form lets the walk
    // start at the screen's edge, so far-away end points cost nothing. Starting from the
    // lower end of the longer axis makes the pixels independent of the order of the ends.
    const bool xMajor = (x1 > x2 ? x1 - x2 : x2 - x1) >= (y1 > y2 ? y1 - y2 : y2 - y1);
    std::int64_t majorA = xMajor ? x1 : y1, minorA = xMajor ? y1 : x1;
    std::int64_t majorB = xMajor ? x2 : y2, minorB = xMajor ? y2 : x2;
    if (majorA > majorB) {
        std::swap(majorA, majorB);
        std::swap(minorA, minorB);
    }
    const std::int64_t major = majorB - majorA;
    const std::int64_t minor = minorB - minorA;
    const std::int64_t step = sign(minor);
    const std::int64_t minorLength = minor * step;
    const std::int64_t majorLimit = std::min(majorB, xMajor ? kLastX : kLastY);
    // majorA >= 0 and the walk ends on the screen, so i stays below 128 and
    // 2 * i * minorLength fits easily in 64 bits.
    for (std::int64_t at = majorA; at <= majorLimit; ++at) {
        const std::int64_t i = at - majorA;
        const std::int64_t offset = major == 0 ? 0 : (2 * i * minorLength + major) / (2 * major);
        const std::int64_t across = minorA + step * offset;
        const std::int64_t x = xMajor ? at : across, y = xMajor ? across : at;
        if (x < 0 || x > kLastX || y < 0 || y > kLastY) continue;
        if (!visit(x, y)) return;
    }
}

void Display::drawSegment(std::uint32_t x1, std::uint32_t y1, std::uint32_t x2, std::uint32_t y2, Rgb565 colour) {
    forEachSegmentPixel(x1, y1, x2, y2, [&](std::int64_t x, std::int64_t y) {
        plotClipped(x, y, colour);
        return true;
    });
}

void Display::drawText(std::uint32_t x, std::uint32_t y, std::string_view text, const Font& font, Rgb565 ink) {
    const std::int64_t cellWidth = font.width();
    const std::int64_t cellHeight = font.height();
    const std::int64_t topRow = std::int64_t{y} + cellHeight - 1;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const std::int64_t left = std::int64_t{x} + static_cast<std::int64_t>(k) * cellWidth;
        if (left > kLastX) break;
        const Glyph glyph = font.glyph(static_cast<unsigned char>(text[k]));
        for (unsigned row = 0; row < glyph.height(); ++row) {
            for (unsigned column = 0; column < glyph.width(); ++column) {
                if (glyph.ink(column, row)) plotClipped(left + column, topRow - row, ink);
            }
        }
    }
}

}  // namespace beamdraw::device
