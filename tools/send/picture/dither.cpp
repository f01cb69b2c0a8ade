#include "dither.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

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

constexpr int kMix = 16;

float luminance(const Linear& c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

Linear clampLight(const Linear& c) {
    return {std::clamp(c.r, -0.5f, 1.5f), std::clamp(c.g, -0.5f, 1.5f), std::clamp(c.b, -0.5f, 1.5f)};
}

void place(InkScreen& screen, const ScreenRect& at, int x, int row, Ink ink) {
    screen.set(unsigned(at.x + x), unsigned(at.top() - row), ink);
}

// A drawing's strokes are drawn whole, in an ink that stands out from the paper, and are
// left out of the dithering: a stroke is a line, not a shade.
class Strokes {
public:
    Strokes(const LinearImage& image, const InkMatcher& matcher)
        : image_(image), matcher_(matcher), paper_(matcher.nearest(image.paper)) {}
    bool draw(InkScreen& screen, const ScreenRect& at, int x, int row) const {
        if (!image_.stroke(x, row)) return false;
        place(screen, at, x, row, matcher_.stroke(image_.at(x, row), paper_));
        return true;
    }

private:
    const LinearImage& image_;
    const InkMatcher& matcher_;
    Ink paper_;
};

void none(const LinearImage& image, const ScreenRect& at, const InkMatcher& matcher, InkScreen& screen) {
    const Strokes strokes(image, matcher);
    for (int row = 0; row < image.height; ++row)
        for (int x = 0; x < image.width; ++x)
            if (!strokes.draw(screen, at, x, row)) place(screen, at, x, row, matcher.nearest(image.at(x, row)));
}

void ordered(const LinearImage& image, const ScreenRect& at, float strength, bool stripes, const InkMatcher& matcher,
             InkScreen& screen) {
    const Strokes strokes(image, matcher);
    std::array<Ink, kMix> mix{};
    for (int row = 0; row < image.height; ++row) {
        for (int x = 0; x < image.width; ++x) {
            if (strokes.draw(screen, at, x, row)) continue;
            const Linear goal = image.at(x, row);
            Linear error{0, 0, 0};
            for (Ink& ink : mix) {
                ink = matcher.nearest(clampLight(goal + error * strength));
                error = error + goal - inkLight(ink);
            }
            std::sort(mix.begin(), mix.end(),
                      [](Ink a, Ink b) { return luminance(inkLight(a)) < luminance(inkLight(b)); });
            const int sx = at.x + x, sy = at.top() - row;
            const int threshold = stripes ? kStripes[sy & 7] : kBayer[sy & 7][sx & 7];
            place(screen, at, x, row, mix[std::size_t(threshold * kMix / 64)]);
        }
    }
}

void diffusion(LinearImage image, const ScreenRect& at, float strength, const DitherMode& mode, const InkMatcher& matcher,
               InkScreen& screen) {
    const Strokes strokes(image, matcher);
    const auto runs = static_cast<float>(mode.runs);
    for (int row = 0; row < image.height; ++row) {
        const bool forward = row % 2 == 0;
        const int step = forward ? 1 : -1;
        for (int i = 0; i < image.width; ++i) {
            const int x = forward ? i : image.width - 1 - i;
            if (strokes.draw(screen, at, x, row)) continue;
            const Linear c = clampLight(image.at(x, row));
            const OkLab lab = okLab(c);
            Ink ink = matcher.nearest(lab);
            if (runs > 0 && i > 0) {
                const Ink before = screen.at(unsigned(at.x + x - step), unsigned(at.top() - row));
                if (before != ink && matcher.gap(lab, before) <= matcher.gap(lab, ink) + runs) ink = before;
            }
            place(screen, at, x, row, ink);
            const Linear error = (c - inkLight(ink)) * strength;
            auto spread = [&](int dx, int dy, float share) {
                const int nx = x + dx * step, ny = row + dy;
                if (nx < 0 || nx >= image.width || ny >= image.height) return;
                image.at(nx, ny) = image.at(nx, ny) + error * share;
            };
            if (mode.wide) {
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

Dither parseDither(std::string_view name) {
    if (name == "none") return Dither::None;
    if (name == "ordered" || name == "bayer") return Dither::Ordered;
    if (name == "stripes") return Dither::Stripes;
    if (name == "diffusion" || name == "floyd-steinberg") return Dither::Diffusion;
    throw std::invalid_argument("'" + std::string(name) + "' is no dithering: none, ordered, stripes or diffusion");
}

std::string describe(const DitherMode& mode) {
    if (mode.dither == Dither::None) return "none";
    char text[64];
    std::snprintf(text, sizeof text, "%s %.2g", std::string(ditherName(mode.dither)).c_str(), mode.strength);
    std::string out = text;
    if (mode.dither != Dither::Diffusion) return out;
    if (mode.wide) out += " wide";
    if (mode.runs > 0) {
        std::snprintf(text, sizeof text, ", runs %.2g", mode.runs);
        out += text;
    }
    return out;
}

void dither(const LinearImage& image, const ScreenRect& at, const DitherMode& mode, const InkMatcher& matcher,
            InkScreen& screen) {
    const auto strength = static_cast<float>(std::clamp(mode.strength, 0.0, 1.0));
    if (mode.dither == Dither::None || strength == 0) return none(image, at, matcher, screen);
    if (mode.dither == Dither::Ordered || mode.dither == Dither::Stripes)
        return ordered(image, at, strength, mode.dither == Dither::Stripes, matcher, screen);
    diffusion(image, at, strength, mode, matcher, screen);
}

}  // namespace beamdraw::send
