// How far what the screen shows is from the picture, as a person sees it: both the screen's
// inks and the picture (its light averaged onto the screen's pixels) seen slightly blurred,
// as from an arm's length the eye merges a pixel with its neighbours (a Gaussian of one
// pixel's deviation, in linear light), then the mean OKLab distance over the screen, times
// 100. A dithered area whose mix matches the picture's colour scores well; noise, a lost
// stroke and a wrong hue score badly.
#pragma once

#include "picture.h"
#include "resample.h"

namespace beamdraw::send {

// `reference`: the whole screen, 128 x 128, rows top to bottom.
double perceivedError(const LinearImage& reference, const InkScreen& screen);

LinearImage screenLight(const InkScreen& screen);

}  // namespace beamdraw::send
