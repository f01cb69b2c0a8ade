// The search for the best way of drawing a picture within an air-time budget.
//
// A mode is a dithering (none, ordered, stripes, diffusion, wide diffusion) with two
// settings that trade air time for error: the strength (how much of the colour error is
// spread: more, a finer mix of inks and more commands) and the threshold (where colours
// split between a lighter and a darker ink: higher, more dark pixels at edges and thin
// strokes). A coarse ladder is worked out first, each dithering at a few strengths and the
// undithered picture at a few thresholds; then, from the best that fits, a pattern search
// moves both settings by halving steps while that lowers the error and still fits, so that
// the air time the ladder leaves unused goes into the picture. The modes of each step are
// worked out at once, on a few threads.
#pragma once

#include "dither.h"
#include "rendering.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace beamdraw::send {

// What the search may change; what the user fixed stays.
struct SearchSpace {
    std::optional<Dither> dither;
    std::optional<double> strength;
    std::optional<float> threshold;
    float pictureThreshold = InkMatcher::kPerceptualThreshold;  // the picture's own: where it starts
};

// The coarse ladder, finest first.
std::vector<DitherMode> ladder(const SearchSpace& space);

// The modes one step away from `from` in each setting the space leaves free; step 0, 1, 2...
// each half as long as the one before.
std::vector<DitherMode> neighbours(const DitherMode& from, int step, const SearchSpace& space);

struct SearchResult {
    std::vector<Rendering> tried;  // every mode worked out, in order
    std::optional<std::size_t> best;  // the one with the lowest error that fits (empty: none fits)
};

// Each mode worked out by `render`, on up to four threads at once (so `render` must share
// nothing it changes); the first failure is passed on.
std::vector<Rendering> renderModes(const std::vector<DitherMode>& modes,
                                   const std::function<Rendering(const DitherMode&)>& render);

SearchResult searchModes(const SearchSpace& space, std::uint64_t budget,
                         const std::function<Rendering(const DitherMode&)>& render);

}  // namespace beamdraw::send
