/*
 * Takes a picture through placement, resampling, dithering and encoding, and measures each
 * resulting screen against one shared reference. makePicture resamples the content once into a
 * closure and gives that to renderModes or searchModes, which supply the modes to draw. Each call
 * dithers onto a fresh copy of the blank screen and ends in render, which replays the encoding
 * before it is timed and measured. Without a budget the first rendering is the chosen one; with
 * one, the search names the best or the call ends in a BudgetError.
 */
#include "picture_pipeline.h"

#include "decode.h"
#include "mode_search.h"
#include "perceived_error.h"

#include "common/duration.h"

#include <algorithm>
#include <stdexcept>

namespace beamdraw::send {
namespace {

constexpr int kSize = InkScreen::kSize;

// Without a budget: what was asked for (none by default) and the others beside it, at the
// same strength and threshold.
std::vector<DitherMode> withoutBudget(const PictureSettings& s, float threshold) {
    const DitherMode asked{s.dither.value_or(Dither::None), s.strength.value_or(1), false, threshold};
    if (s.dither && s.strength) return {asked};
    // The mode asked for stays in front because makePicture takes the first result as the chosen
    // one. Asking for Ordered without a strength gives Ordered, None, Stripes, Diffusion, all at
    // strength 1.
    std::vector<DitherMode> modes{asked};
    for (const Dither other : {Dither::None, Dither::Stripes, Dither::Ordered, Dither::Diffusion})
        if (other != asked.dither) modes.push_back({other, asked.strength, false, threshold});
    return modes;
}

// The rectangle must lie on the screen, as place() ensures for a box: the coordinates are cast to
// unsigned without a check.
void fill(InkScreen& screen, const ScreenRect& r, Ink ink) {
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) screen.set(unsigned(x), unsigned(y), ink);
}

}  // namespace

LinearImage referenceScreen(const Picture& picture, const Placement& placement, const InkSet& inks) {
    const Linear background = inkLight(inks.background);
    LinearImage screen(kSize, kSize);
    const ScreenRect& box = placement.box;
    // Image rows run downward while the rectangle's y runs upward, hence the flip: a box with y 10
    // and height 20 has its top at 29 and fills rows 98 to 117.
    for (int row = kSize - 1 - box.top(); row < kSize - box.y; ++row)
        for (int x = box.x; x < box.x + box.width; ++x) screen.at(x, row) = background;
    const ScreenRect& c = placement.content;
    // Averaged by area whatever resampling the drawing uses, so that Lines and Area renderings are
    // measured against the same picture.
    const LinearImage content = resample(picture, placement.source, c.width, c.height, background, Resampling::Area);
    for (int row = 0; row < c.height; ++row)
        for (int x = 0; x < c.width; ++x) screen.at(c.x + x, kSize - 1 - c.top() + row) = content.at(x, row);
    return screen;
}

Rendering render(const InkScreen& screen, const DitherMode& mode, const PerceivedReference& reference,
                 const command::PaceSettings& pacing) {
    Rendering r;
    r.mode = mode;
    r.screen = screen;
    r.encoding = encodePicture(screen);
    // Guards the planner's rule about which pixels a line may cross. A mismatch is an error in the
    // program and not in the input, hence logic_error.
    if (!(inksOf(draw(r.encoding.intent)) == screen))
        throw std::logic_error("the encoding does not draw the picture: please report this");
    r.airTime = command::pacedSendTime(r.encoding.commands, pacing);
    r.error = reference.error(screen);
    return r;
}

PictureResult makePicture(std::span<const std::uint8_t> bytes, const std::string& name, const PictureSettings& settings) {
    return makePicture(decodePicture(bytes, name), settings);
}

float pictureThreshold(PictureKind kind) {
    return kind == PictureKind::Flat ? InkMatcher::kCoverageThreshold : InkMatcher::kPerceptualThreshold;
}

PictureResult makePicture(const Picture& picture, const PictureSettings& settings) {
    PictureResult result;
    result.placement = place(picture.width, picture.height, settings.placement);
    const Placement& p = result.placement;
    const Linear background = inkLight(settings.inks.background);
    // Worked out even when the resampling is given, since the threshold and the treatment of flat
    // areas depend on it too.
    const PictureKind kind = detectKind(picture, background);
    result.resampling = settings.resampling == Resampling::Auto ? detectResampling(picture, background)
                                                                : settings.resampling;
    const PerceivedReference reference(referenceScreen(picture, p, settings.inks));
    const float threshold = settings.threshold.value_or(pictureThreshold(kind));
    const FlatAreas flat = kind == PictureKind::Flat ? FlatAreas::Solid : FlatAreas::Dithered;
    InkScreen blank;
    // Fills the whole box, so the margins around the content already hold the background before
    // any dithering.
    fill(blank, p.box, settings.inks.background);

    // The picture resampled one way, drawn in any mode.
    auto drawn = [&](Resampling how) {
        // The content is held by value and reused for each mode; the rest is captured by
        // reference, so the closure must not outlive this call.
        return [&, content = resample(picture, p.source, p.content.width, p.content.height, background, how)](
                   const DitherMode& mode) {
            InkScreen screen = blank;
            dither(content, p.content, mode, InkMatcher(settings.inks, mode.threshold), flat, screen);
            return render(screen, mode, reference, settings.pacing);
        };
    };
    if (!settings.budget) {
        result.tried = renderModes(withoutBudget(settings, threshold), drawn(result.resampling));
        result.chosen = result.tried.front();
        return result;
    }
    const SearchSpace space{settings.dither, settings.strength, settings.threshold, threshold};
    SearchResult found = searchModes(space, *settings.budget, drawn(result.resampling));
    // A resampling the caller named is kept even if nothing fits; only one that Auto resolved to
    // Lines may be replaced.
    if (!found.best && settings.resampling == Resampling::Auto && result.resampling == Resampling::Lines) {
        // Strokes kept whole take more commands than a plain average; within a tight budget
        // the picture averaged is better than none.
        SearchResult area = searchModes(space, *settings.budget, drawn(Resampling::Area));
        // If area fits no better, found keeps the Lines results, and the error below quotes the
        // cheapest of those.
        if (area.best) {
            found = std::move(area);
            result.resampling = Resampling::Area;
            result.fellBackToArea = true;
        }
    }
    result.tried = std::move(found.tried);
    if (!found.best) {
        // Relies on the search having tried at least one mode, since the result is dereferenced.
        const Rendering& cheapest = *std::min_element(result.tried.begin(), result.tried.end(),
                                                      [](const Rendering& a, const Rendering& b) { return a.airTime < b.airTime; });
        throw BudgetError("no picture fits in " + formatDuration(*settings.budget) + ": the cheapest (" +
                          describe(cheapest.mode) + ") takes " + formatDuration(cheapest.airTime) +
                          "; give a longer --budget, a smaller --size or fewer --inks");
    }
    // best is an index into tried, so it stays valid after the move above; the rendering is copied
    // and also remains in the list.
    result.chosen = result.tried[*found.best];
    return result;
}

}  // namespace beamdraw::send
