// The sender's picture pipeline on any bytes: a picture that decodes is placed, resampled,
// matched and dithered into a small box and encoded; anything else is refused with a
// PictureError. No crash, no hang, no reading past the bytes (Leptonica's codecs are not
// instrumented: what is caught is ours, and what they hand back).
#include "picture/picture_pipeline.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace beamdraw::send;
    PictureSettings settings;
    settings.placement.size = std::pair{24, 16};  // small: thousands of runs in the suite's seconds
    settings.placement.fitting = size % 2 ? Fitting::Crop : Fitting::Fit;
    settings.dither = static_cast<Dither>(size % 4);
    settings.strength = 1;
    settings.threshold = 0.05f + float(size % 10) * 0.1f;  // from nearly all white to nearly all black
    try {
        const PictureResult result = makePicture(std::span(data, size), "input", settings);
        if (!(inksOf(result.preview()) == result.chosen.screen)) __builtin_trap();  // the preview is the screen
    } catch (const PictureError&) {
    }
    return 0;
}
