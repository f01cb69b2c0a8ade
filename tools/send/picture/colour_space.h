// Colours as light and as the eye compares them. Pictures are averaged and dithered in
// linear light (what a mix of pixels looks like from a little further away is the mean of
// their light); inks are matched in OKLab, where equal distances look about equally
// different, with lightness L 0..1 and the colour axes a (green-red) and b (blue-yellow).
#pragma once

#include <cstdint>

namespace beamdraw::send {

// Linear-light RGB, 0..1 within the screen's gamut (dithering may carry it beyond).
struct Linear {
    float r = 1, g = 1, b = 1;

    Linear operator+(const Linear& o) const { return {r + o.r, g + o.g, b + o.b}; }
    Linear operator-(const Linear& o) const { return {r - o.r, g - o.g, b - o.b}; }
    Linear operator*(float k) const { return {r * k, g * k, b * k}; }
    bool operator==(const Linear&) const = default;
};

struct OkLab {
    float L = 1, a = 0, b = 0;
    float chroma() const;
    float hue() const;  // radians, -pi..pi
};

// An 8-bit sRGB component as linear light, and back (rounded, clamped).
float linearFromSrgb(std::uint8_t component);
std::uint8_t srgbFromLinear(float value);

OkLab okLab(const Linear& colour);

// The distance in OKLab (about 0.02 is a difference one just sees side by side).
float distance(const OkLab& x, const OkLab& y);

}  // namespace beamdraw::send
