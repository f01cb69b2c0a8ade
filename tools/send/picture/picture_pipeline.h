// A picture made ready for the device, bytes in, commands and preview out: decoded, placed
// on the screen, resampled, its colours matched to the inks, dithered and encoded as
// commands; with an air-time budget, the best of the dithering modes whose commands fit
// in it at the link's rate with the device's drawing pauses (the sender's pacing).
//
// "Best" is the lowest perceived error (perceived_error.h), found by mode_search.h. Without
// a budget the mode is the one asked for (none by default), and the figures of the others
// come beside it so that the sender can say what each would cost.
#pragma once

#include "dither.h"
#include "ink_matcher.h"
#include "picture.h"
#include "perceived_error.h"
#include "picture_encoder.h"
#include "placement.h"
#include "rendering.h"
#include "resample.h"

#include "command/pacing.h"
#include "device/display.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace beamdraw::send {

struct PictureSettings {
    Resampling resampling = Resampling::Auto;
    InkSet inks;
    std::optional<Dither> dither;     // empty: none, or the best within the budget
    std::optional<double> strength;   // empty: 1, or the best within the budget
    std::optional<float> threshold;   // empty: the picture's own (pictureThreshold), or the best within the budget
    PlacementRequest placement;
    std::optional<std::uint64_t> budget;  // picoseconds of air time
    command::PaceSettings pacing;
};

struct PictureResult {
    Resampling resampling = Resampling::Area;  // as used (Auto resolved)
    Placement placement;
    Rendering chosen;
    std::vector<Rendering> tried;  // every mode worked out, the chosen one among them
    // With a budget and the resampling left to the picture: no mode of the picture's own
    // resampling (lines) fitted, so these are area's.
    bool fellBackToArea = false;

    // What the device shows after the commands, pixel for pixel.
    device::Display preview() const { return draw(chosen.encoding.intent); }
};

// No mode fits the budget; says what would.
class BudgetError : public PictureError {
public:
    using PictureError::PictureError;
};

// Throws PictureError for bytes that are no picture the sender reads, std::invalid_argument
// for a placement that leaves the screen, BudgetError.
PictureResult makePicture(std::span<const std::uint8_t> bytes, const std::string& name, const PictureSettings& settings);
PictureResult makePicture(const Picture& picture, const PictureSettings& settings);

// The threshold a picture is matched with unless told: where the eye sees the middle grey
// for a photo, half the light for a flat picture (its edges and strokes).
float pictureThreshold(PictureKind kind);

// The screen the picture would be on a screen of any colours: its light averaged onto the
// pixels (area), on white around the box and the background in its margins. Rows top to
// bottom. What the error is measured against.
LinearImage referenceScreen(const Picture& picture, const Placement& placement, const InkSet& inks);

// A screen of inks drawn and measured: commands, air time, error against `reference`.
Rendering render(const InkScreen& screen, const DitherMode& mode, const PerceivedReference& reference,
                 const command::PaceSettings& pacing);
inline Rendering render(const InkScreen& screen, const DitherMode& mode, const LinearImage& reference,
                        const command::PaceSettings& pacing) {
    return render(screen, mode, PerceivedReference(reference), pacing);
}

}  // namespace beamdraw::send
