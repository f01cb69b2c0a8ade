/*
 * Converts colours between 8-bit sRGB, linear light and OKLab, and measures how far apart two
 * OKLab colours are. The functions keep no state but the table behind linearFromSrgb(), which is
 * filled once on its first call and then only read.
 */
#include "colour_space.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace beamdraw::send {
namespace {

std::array<float, 256> linearTable() {
    std::array<float, 256> table{};
    for (int i = 0; i < 256; ++i) {
        const double c = i / 255.0;
        // The sRGB curve is a straight line near black and a power above it: component 10 (0.039)
        // is still on the line, 11 (0.043) on the curve.
        table[i] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return table;
}

}  // namespace

float OkLab::chroma() const { return std::hypot(a, b); }
float OkLab::hue() const { return std::atan2(b, a); }

float linearFromSrgb(std::uint8_t component) {
    static const std::array<float, 256> table = linearTable();
    return table[component];
}

std::uint8_t srgbFromLinear(float value) {
    // Dithering can carry light outside 0..1, so it is cut first; light 0.5 comes back as 188, not
    // 128.
    const double v = std::clamp<double>(value, 0, 1);
    const double c = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<std::uint8_t>(std::lround(c * 255));
}

OkLab okLab(const Linear& c) {
    // Björn Ottosson's matrices: linear sRGB to cone responses, cube root, to Lab.
    const float r = std::max(c.r, 0.0f), g = std::max(c.g, 0.0f), b = std::max(c.b, 0.0f);
    const float l = std::cbrt(0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b);
    const float m = std::cbrt(0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b);
    const float s = std::cbrt(0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b);
    return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
            1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
            0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

float distance(const OkLab& x, const OkLab& y) {
    const float dL = x.L - y.L, da = x.a - y.a, db = x.b - y.b;
    return std::sqrt(dL * dL + da * da + db * db);
}

}  // namespace beamdraw::send
