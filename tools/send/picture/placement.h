// Where a picture goes on the screen: a box (--size W x H, its lower-left corner --at X,Y,
// centred when not given) that the picture either fits into whole, its aspect kept and
// centred with margins of the background (--fit), or covers, its overhang cut off evenly
// (--crop).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace beamdraw::send {

enum class Fitting { Fit, Crop };

struct PlacementRequest {
    Fitting fitting = Fitting::Fit;
    std::optional<std::pair<int, int>> at;         // lower-left corner of the box
    std::optional<std::pair<int, int>> size;       // width, height of the box
};

// Rectangles in screen pixels: x to the right, y upward, (0, 0) the bottom-left pixel.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    int top() const { return y + height - 1; }
    bool operator==(const ScreenRect&) const = default;
};

// A part of the picture, in its pixels from its top-left corner.
struct SourceRect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct Placement {
    ScreenRect box;      // what the picture occupies, margins included
    ScreenRect content;  // where the picture's pixels go
    SourceRect source;   // the part of the picture shown there
};

// Throws std::invalid_argument, saying what to change, for a box that leaves the screen or
// is empty.
Placement place(unsigned pictureWidth, unsigned pictureHeight, const PlacementRequest& request);

// "64x48" (or 64X48, 64×48) and "10,20": throw std::invalid_argument otherwise.
std::pair<int, int> parseSize(const std::string& text);
std::pair<int, int> parsePoint(const std::string& text);

}  // namespace beamdraw::send
