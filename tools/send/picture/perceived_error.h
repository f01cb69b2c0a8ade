// How far what the screen shows is from the picture, as a person sees it: both the screen's
// inks and the picture (its light averaged onto the screen's pixels) seen slightly blurred,
// as from an arm's length the eye merges a pixel with its neighbours (a Gaussian of one
// pixel's deviation, in linear light), then the mean OKLab distance over the screen, times
// 100. A dithered area whose mix matches the picture's colour scores well; noise, a lost
// stroke and a wrong hue score badly.
#pragma once

#include "colour_space.h"
#include "picture.h"
#include "resample.h"

#include <vector>

namespace beamdraw::send {

// The picture as a person sees it, worked out once for all the screens it is held against
// (a budget's search measures dozens).
class PerceivedReference {
public:
    // `reference`: the whole screen, 128 x 128, rows top to bottom.
    explicit PerceivedReference(const LinearImage& reference);
    double error(const InkScreen& screen) const;

private:
    std::vector<OkLab> seen_;
};

inline double perceivedError(const LinearImage& reference, const InkScreen& screen) {
    return PerceivedReference(reference).error(screen);
}

LinearImage screenLight(const InkScreen& screen);

}  // namespace beamdraw::send
