#include "resample.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace beamdraw::send {
namespace {

// The light of a picture pixel, over the background.
Linear lightAt(const Picture& picture, unsigned x, unsigned y, const Linear& background) {
    const std::uint8_t* p = &picture.rgba[(std::size_t(y) * picture.width + x) * 4];
    const Linear colour{linearFromSrgb(p[0]), linearFromSrgb(p[1]), linearFromSrgb(p[2])};
    if (p[3] == 255) return colour;
    const float alpha = p[3] / 255.0f;
    return colour * alpha + background * (1 - alpha);
}

// The picture pixels a cell covers along one axis, and by how much (in pixels).
struct Span {
    unsigned first = 0;
    std::vector<float> weights;
};

std::vector<Span> spans(double from, double to, int cells, unsigned limit) {
    std::vector<Span> out(static_cast<std::size_t>(cells));
    const double step = (to - from) / cells;
    for (int c = 0; c < cells; ++c) {
        const double a = from + c * step, b = from + (c + 1) * step;
        Span& span = out[static_cast<std::size_t>(c)];
        span.first = std::min(static_cast<unsigned>(std::max(0.0, std::floor(a))), limit - 1);
        for (unsigned p = span.first; p < limit && p < b; ++p) {
            const double w = std::min<double>(p + 1, b) - std::max<double>(p, a);
            span.weights.push_back(static_cast<float>(std::max(w, 0.0)));
        }
        if (span.weights.empty()) span.weights.push_back(1);  // a sliver at the edge: its nearest pixel
    }
    return out;
}

// The paper of a drawing: the most frequent colour (to 4 bits a channel) and its share,
// and the share of the eight most frequent, over at most 256 x 256 samples.
struct ColourCensus {
    Linear paper;
    double paperShare = 0, topEightShare = 0;
};

ColourCensus census(const Picture& picture, const Linear& background) {
    std::vector<unsigned> counts(4096);
    std::vector<Linear> sums(4096, Linear{0, 0, 0});
    const unsigned stepX = std::max(1u, picture.width / 256), stepY = std::max(1u, picture.height / 256);
    unsigned total = 0;
    for (unsigned y = 0; y < picture.height; y += stepY)
        for (unsigned x = 0; x < picture.width; x += stepX) {
            const Linear c = lightAt(picture, x, y, background);
            const unsigned bin = (srgbFromLinear(c.r) >> 4) << 8 | (srgbFromLinear(c.g) >> 4) << 4 | srgbFromLinear(c.b) >> 4;
            ++counts[bin];
            sums[bin] = sums[bin] + c;
            ++total;
        }
    std::vector<unsigned> order(counts.size());
    for (unsigned i = 0; i < order.size(); ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + 8, order.end(),
                      [&](unsigned a, unsigned b) { return counts[a] > counts[b]; });
    ColourCensus out;
    out.paper = sums[order[0]] * (1.0f / static_cast<float>(std::max(1u, counts[order[0]])));
    out.paperShare = double(counts[order[0]]) / total;
    for (int i = 0; i < 8; ++i) out.topEightShare += double(counts[order[i]]) / total;
    return out;
}

}  // namespace

PictureKind detectKind(const Picture& picture, const Linear& background) {
    const ColourCensus c = census(picture, background);
    return c.paperShare >= 0.35 && c.topEightShare >= 0.85 ? PictureKind::Flat : PictureKind::Photo;
}

Resampling detectResampling(const Picture& picture, const Linear& background) {
    return detectKind(picture, background) == PictureKind::Flat ? Resampling::Lines : Resampling::Area;
}

LinearImage resample(const Picture& picture, const SourceRect& source, int width, int height,
                     const Linear& background, Resampling how) {
    if (how == Resampling::Auto) how = detectResampling(picture, background);
    const std::vector<Span> columns = spans(source.x0, source.x1, width, picture.width);
    const std::vector<Span> rows = spans(source.y0, source.y1, height, picture.height);
    const double scale = std::max((source.x1 - source.x0) / width, (source.y1 - source.y0) / height);
    // A one-pixel stroke of the picture covers 1/scale of a screen pixel it crosses.
    const float strokeShare = static_cast<float>(std::min(0.5, 0.45 / std::max(scale, 1.0)));

    LinearImage out(width, height);
    if (how == Resampling::Lines) {
        out.strokes.assign(out.pixels.size(), false);
        out.paper = census(picture, background).paper;
    }
    const OkLab paper = okLab(out.paper);
    std::vector<float> cover(out.pixels.size());  // the share of each screen pixel strokes cover
    std::vector<Linear> strokeColour(out.pixels.size());
    for (int row = 0; row < height; ++row) {
        const Span& ys = rows[static_cast<std::size_t>(row)];
        for (int column = 0; column < width; ++column) {
            const Span& xs = columns[static_cast<std::size_t>(column)];
            Linear sum{0, 0, 0}, strokeSum{0, 0, 0};
            float area = 0, stroke = 0, strokeWeight = 0;
            for (std::size_t j = 0; j < ys.weights.size(); ++j) {
                for (std::size_t i = 0; i < xs.weights.size(); ++i) {
                    const float w = ys.weights[j] * xs.weights[i];
                    if (w <= 0) continue;
                    const Linear c = lightAt(picture, xs.first + unsigned(i), ys.first + unsigned(j), background);
                    sum = sum + c * w;
                    area += w;
                    if (how != Resampling::Lines) continue;
                    // How much of a stroke this pixel is: none near the paper, whole from
                    // a clear difference on (anti-aliased edges count in part).
                    const float contrast = std::clamp((distance(okLab(c), paper) - 0.04f) / 0.2f, 0.0f, 1.0f);
                    stroke += w * contrast;
                    strokeSum = strokeSum + c * (w * contrast * contrast);
                    strokeWeight += w * contrast * contrast;
                }
            }
            const std::size_t at = std::size_t(row) * width + column;
            out.pixels[at] = area > 0 ? sum * (1 / area) : background;
            if (area > 0 && strokeWeight > 0) {
                cover[at] = stroke / area;
                strokeColour[at] = strokeSum * (1 / strokeWeight);
            }
        }
    }
    if (how != Resampling::Lines) return out;
    // A stroke pixel: covered as much as a one-pixel stroke of the picture covers one, and
    // no less than its neighbours across the stroke (a stroke split over two pixels takes
    // one of them, the later on a tie), or covered half.
    auto coverAt = [&](int x, int row) {
        return x < 0 || row < 0 || x >= width || row >= height ? 0.0f : cover[std::size_t(row) * width + x];
    };
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) {
            const float c = coverAt(x, row);
            if (c < strokeShare) continue;
            const bool ridge = (c >= coverAt(x - 1, row) && c > coverAt(x + 1, row)) ||
                               (c >= coverAt(x, row - 1) && c > coverAt(x, row + 1));
            if (!ridge && c < 0.5f) continue;
            const std::size_t at = std::size_t(row) * width + x;
            out.pixels[at] = strokeColour[at];
            out.strokes[at] = true;
        }
    return out;
}

}  // namespace beamdraw::send
