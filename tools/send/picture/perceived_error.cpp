/*
 * Scores how far an inked screen looks from the picture it stands for. Both are blurred as linear
 * light and only then taken to OKLab, so a pattern of inks is judged by the mix it blends into,
 * not dot by dot. The constructor prepares the reference once; each call of error repeats that
 * work for the screen alone.
 */
#include "perceived_error.h"

#include "ink_matcher.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace beamdraw::send {
namespace {

constexpr int kSize = InkScreen::kSize;

// A separable Gaussian, sigma 1 pixel, radius 3; the edge repeats the border pixel.
LinearImage blur(const LinearImage& in) {
    constexpr int kRadius = 3;
    std::array<float, 2 * kRadius + 1> kernel{};
    float total = 0;
    for (int i = -kRadius; i <= kRadius; ++i) total += kernel[i + kRadius] = std::exp(-0.5f * float(i * i));
    // Scaled to a sum of 1, so a flat area keeps its light: the raw weights add up to about 2.506,
    // which puts the centre at 0.399.
    for (float& k : kernel) k /= total;
    LinearImage across(in.width, in.height), out(in.width, in.height);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            Linear sum{0, 0, 0};
            for (int i = -kRadius; i <= kRadius; ++i) sum = sum + in.at(std::clamp(x + i, 0, in.width - 1), y) * kernel[i + kRadius];
            across.at(x, y) = sum;
        }
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            Linear sum{0, 0, 0};
            for (int i = -kRadius; i <= kRadius; ++i)
                sum = sum + across.at(x, std::clamp(y + i, 0, in.height - 1)) * kernel[i + kRadius];
            out.at(x, y) = sum;
        }
    return out;
}

}  // namespace

LinearImage screenLight(const InkScreen& screen) {
    LinearImage out(kSize, kSize);
    // Screen y counts upwards and image rows downwards, so row 0 reads y = kSize - 1.
    for (int row = 0; row < kSize; ++row)
        for (int x = 0; x < kSize; ++x) out.at(x, row) = inkLight(screen.at(unsigned(x), unsigned(kSize - 1 - row)));
    return out;
}

PerceivedReference::PerceivedReference(const LinearImage& reference) {
    const LinearImage meant = blur(reference);
    seen_.reserve(meant.pixels.size());
    for (const Linear& pixel : meant.pixels) seen_.push_back(okLab(pixel));
}

double PerceivedReference::error(const InkScreen& screen) const {
    const LinearImage seen = blur(screenLight(screen));
    double sum = 0;
    // Pixels pair up by index, so the reference must be kSize by kSize as well.
    for (std::size_t i = 0; i < seen.pixels.size(); ++i) sum += distance(okLab(seen.pixels[i]), seen_[i]);
    return 100 * sum / static_cast<double>(seen.pixels.size());
}

}  // namespace beamdraw::send
