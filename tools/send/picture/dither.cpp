/*
 * Draws a linear-light picture into a rectangle of the ink screen. dither() first has SolidPixels
 * settle the pixels that take one ink outright, then hands over to one of three methods: none()
 * takes the nearest ink, ordered() mixes inks by a fixed pattern, and diffusion() passes each
 * pixel's error on to its neighbours. Each method asks solid.draw() first and works on a pixel
 * only if that returns false. Ink choices come from the InkMatcher, and place() turns image rows
 * into screen coordinates.
 */
#include "dither.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace beamdraw::send {
namespace {

// The 8 x 8 Bayer matrix: each of 0..63 once, neighbours as far apart in order as can be.
constexpr std::array<std::array<int, 8>, 8> kBayer{{
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
}};

// The rows of the Bayer order alone.
constexpr std::array<int, 8> kStripes{0, 32, 16, 48, 8, 40, 24, 56};

// The number of picks that make up one pixel's mix in ordered(). The pattern's 64 steps are scaled
// down to this, so four cells of the 8 x 8 matrix share each rank.
constexpr int kMix = 16;

float luminance(const Linear& c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

// Bounds the error carried along: where the inks cannot mix a colour, it would otherwise keep
// growing and, in diffusion(), smear into the next area.
Linear clampLight(const Linear& c) {
    return {std::clamp(c.r, -0.5f, 1.5f), std::clamp(c.g, -0.5f, 1.5f), std::clamp(c.b, -0.5f, 1.5f)};
}

void place(InkScreen& screen, const ScreenRect& at, int x, int row, Ink ink) {
    screen.set(unsigned(at.x + x), unsigned(at.top() - row), ink);
}

// The pixels drawn in one ink whatever the dithering: strokes, and flat areas close to an
// ink when asked. Worked out on the picture before any error is spread into it.
class SolidPixels {
public:
    SolidPixels(const LinearImage& image, const InkMatcher& matcher, FlatAreas flat)
        : width_(image.width), inks_(image.pixels.size()), solid_(image.pixels.size()) {
        const Ink paper = matcher.nearest(image.paper);
        for (int row = 0; row < image.height; ++row)
            for (int x = 0; x < image.width; ++x) {
                const std::size_t i = std::size_t(row) * width_ + x;
                if (image.stroke(x, row)) {
                    solid_[i] = true;
                    inks_[i] = matcher.stroke(image.at(x, row), paper);
                } else if (flat == FlatAreas::Solid && flatAt(image, x, row) && matcher.closeToInk(okLab(image.at(x, row)))) {
                    solid_[i] = true;
                    inks_[i] = matcher.nearest(image.at(x, row));
                }
            }
    }
    // Draws the pixel if it is solid.
    bool draw(InkScreen& screen, const ScreenRect& at, int x, int row) const {
        const std::size_t i = std::size_t(row) * width_ + x;
        if (!solid_[i]) return false;
        place(screen, at, x, row, inks_[i]);
        return true;
    }

private:
    // The pixel and its eight neighbours one colour, to half a just visible difference.
    static bool flatAt(const LinearImage& image, int x, int row) {
        const OkLab here = okLab(image.at(x, row));
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                // At the border the coordinates are clamped, so a missing neighbour is replaced by
                // an edge pixel and the border can still count as flat.
                const int nx = std::clamp(x + dx, 0, image.width - 1), ny = std::clamp(row + dy, 0, image.height - 1);
                if (distance(okLab(image.at(nx, ny)), here) > 0.01f) return false;
            }
        return true;
    }

    int width_;
    std::vector<Ink> inks_;
    std::vector<bool> solid_;
};

void none(const LinearImage& image, const ScreenRect& at, const InkMatcher& matcher, const SolidPixels& solid,
          InkScreen& screen) {
    for (int row = 0; row < image.height; ++row)
        for (int x = 0; x < image.width; ++x)
            if (!solid.draw(screen, at, x, row)) place(screen, at, x, row, matcher.nearest(image.at(x, row)));
}

void ordered(const LinearImage& image, const ScreenRect& at, float strength, bool stripes, const InkMatcher& matcher,
             const SolidPixels& solid, InkScreen& screen) {
    // The inks darkest to lightest.
    std::array<Ink, 5> byLight{Ink::White, Ink::Black, Ink::Red, Ink::Green, Ink::Blue};
    std::sort(byLight.begin(), byLight.end(), [](Ink a, Ink b) { return luminance(inkLight(a)) < luminance(inkLight(b)); });
    for (int row = 0; row < image.height; ++row) {
        for (int x = 0; x < image.width; ++x) {
            if (solid.draw(screen, at, x, row)) continue;
            const Linear goal = image.at(x, row);
            Linear error{0, 0, 0};
            std::array<int, 5> count{};  // of each ink in the mix
            for (int i = 0; i < kMix; ++i) {
                // Each pick aims at the goal plus what the picks so far have missed, which draws
                // the mix's mean light towards the goal; a strength below 1 corrects less.
                const Ink ink = matcher.nearest(clampLight(goal + error * strength));
                ++count[static_cast<std::size_t>(ink)];
                error = error + goal - inkLight(ink);
            }
            // The pattern is tied to screen coordinates, not the image's, so it does not shift
            // with the rectangle.
            const int sx = at.x + x, sy = at.top() - row;
            // Matrix value 32 gives rank 32 * 16 / 64 = 8. With 4 black and 12 white in the mix,
            // ranks 0 to 3 draw black: 16 of the 64 Bayer cells, or 2 of every 8 stripe rows
            // (ranks 0 and 2).
            int rank = (stripes ? kStripes[sy & 7] : kBayer[sy & 7][sx & 7]) * kMix / 64;  // in the mix, darkest first
            for (const Ink ink : byLight) {
                rank -= count[static_cast<std::size_t>(ink)];
                // The counts add up to 16 and the rank is at most 15, so some ink always takes it
                // below zero and the pixel is drawn.
                if (rank < 0) {
                    place(screen, at, x, row, ink);
                    break;
                }
            }
        }
    }
}

// The image is taken by value because the error is written into it; the caller's image and the
// solid pixels, found beforehand, stay as they were.
void diffusion(LinearImage image, const ScreenRect& at, float strength, bool wide, const InkMatcher& matcher,
               const SolidPixels& solid, InkScreen& screen) {
    for (int row = 0; row < image.height; ++row) {
        // Rows run alternately left to right and back, which keeps the error from drifting to one
        // side. dx is mirrored by step, so in row 1 a spread of (1, 0) goes to x - 1, the next
        // pixel drawn.
        const bool forward = row % 2 == 0;
        const int step = forward ? 1 : -1;
        for (int i = 0; i < image.width; ++i) {
            const int x = forward ? i : image.width - 1 - i;
            if (solid.draw(screen, at, x, row)) continue;  // what it is sent stops here
            const Linear c = clampLight(image.at(x, row));
            const Ink ink = matcher.nearest(c);
            place(screen, at, x, row, ink);
            const Linear error = (c - inkLight(ink)) * strength;
            auto spread = [&](int dx, int dy, float share) {
                const int nx = x + dx * step, ny = row + dy;
                if (nx < 0 || nx >= image.width || ny >= image.height) return;
                image.at(nx, ny) = image.at(nx, ny) + error * share;
            };
            if (wide) {
                // The wide weights add up to 42 (12 in this row, 20 in the next, 10 in the one
                // after), so the whole error is handed on, as with the sixteenths below.
                constexpr float k = 1.0f / 42;
                spread(1, 0, 8 * k), spread(2, 0, 4 * k);
                spread(-2, 1, 2 * k), spread(-1, 1, 4 * k), spread(0, 1, 8 * k), spread(1, 1, 4 * k), spread(2, 1, 2 * k);
                spread(-2, 2, 1 * k), spread(-1, 2, 2 * k), spread(0, 2, 4 * k), spread(1, 2, 2 * k), spread(2, 2, 1 * k);
            } else {
                spread(1, 0, 7.0f / 16);
                spread(-1, 1, 3.0f / 16);
                spread(0, 1, 5.0f / 16);
                spread(1, 1, 1.0f / 16);
            }
        }
    }
}

}  // namespace

std::string_view ditherName(Dither dither) {
    switch (dither) {
    case Dither::Ordered: return "ordered";
    case Dither::Stripes: return "stripes";
    case Dither::Diffusion: return "diffusion";
    case Dither::None: break;
    }
    return "none";
}

// Accepts each name that ditherName() gives, plus two aliases; the match is exact, so capitals or
// an empty name throw.
Dither parseDither(std::string_view name) {
    if (name == "none") return Dither::None;
    if (name == "ordered" || name == "bayer") return Dither::Ordered;
    if (name == "stripes") return Dither::Stripes;
    if (name == "diffusion" || name == "floyd-steinberg") return Dither::Diffusion;
    throw std::invalid_argument("'" + std::string(name) + "' is no dithering: none, ordered, stripes or diffusion");
}

// A wide diffusion of strength 0.75 with threshold 0.05 reads "diffusion 0.75 wide, threshold 5%".
std::string describe(const DitherMode& mode) {
    char text[64];
    std::string out = "none";
    if (mode.dither != Dither::None) {
        std::snprintf(text, sizeof text, "%s %.2g", std::string(ditherName(mode.dither)).c_str(), mode.strength);
        out = text;
    }
    if (mode.dither == Dither::Diffusion && mode.wide) out += " wide";
    std::snprintf(text, sizeof text, ", threshold %.3g%%", 100.0 * mode.threshold);
    return out + text;
}

void dither(const LinearImage& image, const ScreenRect& at, const DitherMode& mode, const InkMatcher& matcher,
            FlatAreas flat, InkScreen& screen) {
    const SolidPixels solid(image, matcher, flat);
    const auto strength = static_cast<float>(std::clamp(mode.strength, 0.0, 1.0));
    // At strength 0 no error is carried on, so the other methods would have only the nearest ink
    // to choose as well.
    if (mode.dither == Dither::None || strength == 0) return none(image, at, matcher, solid, screen);
    if (mode.dither == Dither::Ordered || mode.dither == Dither::Stripes)
        return ordered(image, at, strength, mode.dither == Dither::Stripes, matcher, solid, screen);
    diffusion(image, at, strength, mode.wide, matcher, solid, screen);
}

}  // namespace beamdraw::send
