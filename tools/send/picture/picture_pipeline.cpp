#include "picture_pipeline.h"

#include "decode.h"
#include "perceived_error.h"

#include "common/duration.h"

#include <algorithm>
#include <stdexcept>

namespace beamdraw::send {
namespace {

constexpr int kSize = InkScreen::kSize;

// The modes tried: what was asked for, or with a budget a ladder from the finest mix down
// to none: diffusion favouring runs more and more (with either spread), ordered and
// stripes at falling strengths.
std::vector<DitherMode> candidates(const PictureSettings& s) {
    if (s.dither && s.strength && !s.budget) return {{*s.dither, *s.strength}};
    std::vector<DitherMode> modes;
    if (!s.budget) {
        modes.push_back({s.dither.value_or(Dither::None), s.strength.value_or(1)});
        for (const Dither other : {Dither::None, Dither::Stripes, Dither::Ordered, Dither::Diffusion})
            if (other != modes.front().dither) modes.push_back({other, s.strength.value_or(1)});
        return modes;
    }
    auto wanted = [&](Dither d) { return !s.dither || *s.dither == d; };
    if (wanted(Dither::Diffusion))
        for (const bool wide : {false, true})
            for (const double runs : {0.0, 0.1, 0.2, 0.35, 0.5})
                modes.push_back({Dither::Diffusion, s.strength.value_or(1), runs, wide});
    for (const Dither d : {Dither::Ordered, Dither::Stripes}) {
        if (!wanted(d)) continue;
        if (s.strength) modes.push_back({d, *s.strength});
        else
            for (const double strength : {1.0, 0.75, 0.5, 0.25}) modes.push_back({d, strength});
    }
    modes.push_back({Dither::None, 1});
    return modes;
}

void fill(InkScreen& screen, const ScreenRect& r, Ink ink) {
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) screen.set(unsigned(x), unsigned(y), ink);
}

}  // namespace

LinearImage referenceScreen(const Picture& picture, const Placement& placement, const InkSet& inks) {
    const Linear background = inkLight(inks.background);
    LinearImage screen(kSize, kSize);
    const ScreenRect& box = placement.box;
    for (int row = kSize - 1 - box.top(); row < kSize - box.y; ++row)
        for (int x = box.x; x < box.x + box.width; ++x) screen.at(x, row) = background;
    const ScreenRect& c = placement.content;
    const LinearImage content = resample(picture, placement.source, c.width, c.height, background, Resampling::Area);
    for (int row = 0; row < c.height; ++row)
        for (int x = 0; x < c.width; ++x) screen.at(c.x + x, kSize - 1 - c.top() + row) = content.at(x, row);
    return screen;
}

Rendering render(const InkScreen& screen, const DitherMode& mode, const LinearImage& reference,
                 const command::PaceSettings& pacing) {
    Rendering r;
    r.mode = mode;
    r.screen = screen;
    r.encoding = encodePicture(screen);
    if (!(inksOf(draw(r.encoding.intent)) == screen))
        throw std::logic_error("the encoding does not draw the picture: please report this");
    r.airTime = command::pacedSendTime(r.encoding.commands, pacing);
    r.error = perceivedError(reference, screen);
    return r;
}

PictureResult makePicture(std::span<const std::uint8_t> bytes, const std::string& name, const PictureSettings& settings) {
    return makePicture(decodePicture(bytes, name), settings);
}

PictureResult makePicture(const Picture& picture, const PictureSettings& settings) {
    PictureResult result;
    result.placement = place(picture.width, picture.height, settings.placement);
    const Placement& p = result.placement;
    const Linear background = inkLight(settings.inks.background);
    result.resampling = settings.resampling == Resampling::Auto ? detectResampling(picture, background)
                                                                : settings.resampling;
    const LinearImage content =
        resample(picture, p.source, p.content.width, p.content.height, background, result.resampling);
    const LinearImage reference = referenceScreen(picture, p, settings.inks);
    const InkMatcher matcher(settings.inks);

    InkScreen blank;
    fill(blank, p.box, settings.inks.background);
    for (const DitherMode& mode : candidates(settings)) {
        InkScreen screen = blank;
        dither(content, p.content, mode, matcher, screen);
        result.tried.push_back(render(screen, mode, reference, settings.pacing));
    }
    if (!settings.budget) {
        result.chosen = result.tried.front();
        return result;
    }
    const Rendering* best = nullptr;
    const Rendering* cheapest = &result.tried.front();
    for (const Rendering& r : result.tried) {
        if (r.airTime < cheapest->airTime) cheapest = &r;
        if (r.airTime <= *settings.budget && (!best || r.error < best->error)) best = &r;
    }
    if (!best)
        throw BudgetError("no picture fits in " + formatDuration(*settings.budget) + ": the cheapest (" +
                          describe(cheapest->mode) + ") takes " + formatDuration(cheapest->airTime) +
                          "; give a longer --budget, a smaller --size or fewer --inks");
    result.chosen = *best;
    return result;
}

}  // namespace beamdraw::send
