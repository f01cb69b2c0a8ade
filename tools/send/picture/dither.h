// Turning a picture's light into inks:
// - none: each pixel its ink (InkMatcher);
// - ordered: each pixel's colour as a mix of 16 inks, the mix found by spreading the error
//   over the 16 in turn; a fixed 8 x 8 Bayer matrix over the whole screen picks which of
//   them, darkest to lightest, the pixel shows. Flat areas become regular patterns whose
//   rows repeat, which the encoder draws as lines;
// - stripes: the same mix, picked by the row alone (an 8-row Bayer order), so that each
//   mix is drawn as horizontal stripes: long runs, few commands, for a tight budget;
// - diffusion: Floyd-Steinberg in linear light, serpentine, each pixel's error passed on
//   to the pixels after it; or wide, over twelve neighbours (Stucki's weights), which
//   clusters the inks a little: fewer, longer runs.
// The strength (0..1) scales the error that is spread: 0 is no dithering, 1 the full mix.
// At half strength or less, diffusion leaves a colour near an ink as that ink (the error
// it carries on stays below the gap) and only softens edges and mixes colours far from
// every ink: the cheap end of the budget.
//
// Some pixels are never dithered: a drawing's strokes (resample.h), drawn whole in an ink
// that stands out from the paper, and, when asked, the flat areas of a flat picture whose
// colour is close to an ink (InkMatcher::closeToInk): a logo's red disc stays red, where a
// mix with black would match its darker red better on average and show as texture.
#pragma once

#include "ink_matcher.h"
#include "picture.h"
#include "placement.h"
#include "resample.h"

#include <string>
#include <string_view>

namespace beamdraw::send {

enum class Dither { None, Ordered, Stripes, Diffusion };

struct DitherMode {
    Dither dither = Dither::None;
    double strength = 1;
    bool wide = false;  // diffusion: Stucki's twelve neighbours instead of Floyd-Steinberg's four
    float threshold = InkMatcher::kPerceptualThreshold;  // the grey as near black as white (InkMatcher)
    bool operator==(const DitherMode&) const = default;
};

enum class FlatAreas { Dithered, Solid };

std::string_view ditherName(Dither dither);
// "none", "ordered", "stripes", "diffusion" (also "floyd-steinberg"); throws
// std::invalid_argument.
Dither parseDither(std::string_view name);
// "none, threshold 50%", "ordered 0.5, threshold 12.5%", "diffusion 1 wide, threshold 30%"
std::string describe(const DitherMode& mode);

// Inks for the image, which is drawn with its top-left pixel at `at` (screen x and the
// row's screen y, so the ordered pattern lines up across the screen); written into `screen`.
void dither(const LinearImage& image, const ScreenRect& at, const DitherMode& mode, const InkMatcher& matcher,
            FlatAreas flat, InkScreen& screen);

}  // namespace beamdraw::send
