// A part of a picture brought to the screen's pixels, in linear light, transparent parts
// over the background. Two ways:
// - area: each screen pixel the mean light of the part of the picture it covers (right for
//   photos and gradients: what the eye sees from further away);
// - lines: for drawings, where a thin dark stroke would average into a light grey that
//   rounds to white. A screen pixel through which a stroke runs takes the stroke's colour
//   once the stroke covers as much of it as a one-pixel line of the picture does (less
//   than half of that, and the next pixel takes it); elsewhere the mean, as for area.
// Which one suits a picture is read from it: a drawing has a paper colour that covers much
// of it and few colours besides.
#pragma once

#include "colour_space.h"
#include "picture.h"
#include "placement.h"

#include <vector>

namespace beamdraw::send {

enum class Resampling { Auto, Area, Lines };

// Rows top to bottom.
struct LinearImage {
    int width = 0, height = 0;
    std::vector<Linear> pixels;
    // Lines: the pixels a stroke runs through (empty: none), and the drawing's paper.
    std::vector<bool> strokes;
    Linear paper;

    bool stroke(int x, int row) const { return !strokes.empty() && strokes[std::size_t(row) * width + x]; }

    LinearImage() = default;
    LinearImage(int w, int h, Linear fill = {}) : width(w), height(h), pixels(std::size_t(w) * h, fill) {}
    Linear& at(int x, int row) { return pixels[std::size_t(row) * width + x]; }
    const Linear& at(int x, int row) const { return pixels[std::size_t(row) * width + x]; }
};

// What a picture is, read from its colours: flat (a paper colour that covers much of it and
// few colours besides: drawings, logos, screenshots) or a photo.
enum class PictureKind { Photo, Flat };
PictureKind detectKind(const Picture& picture, const Linear& background);

// Lines for a flat picture, Area for a photo.
Resampling detectResampling(const Picture& picture, const Linear& background);

LinearImage resample(const Picture& picture, const SourceRect& source, int width, int height,
                     const Linear& background, Resampling how);

}  // namespace beamdraw::send
