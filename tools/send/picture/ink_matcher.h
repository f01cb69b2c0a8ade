// Which ink a colour becomes: of the inks the picture may use (and the screen's white),
// the one a person would pick. Nearness is measured in OKLab with the colour axes counted
// twice (a mid grey is nearer white than the red of the same lightness); a clearly
// coloured light or dark colour that has no ink near it keeps its hue instead of fading to
// white or black: yellow becomes green, orange red, cyan green, navy blue.
#pragma once

#include "colour_space.h"
#include "picture.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::send {

// The inks a picture may be drawn with besides the screen's white, and the colour of its
// transparent parts and of the margins around it.
struct InkSet {
    std::array<bool, 5> allowed{true, true, true, true, true};  // indexed by Ink; White always
    Ink background = Ink::White;

    bool has(Ink ink) const { return allowed[static_cast<std::size_t>(ink)]; }

    // "black,red" (any of black, red, green, blue): throws std::invalid_argument saying
    // what is wrong.
    static InkSet parse(std::string_view list);
    static Ink parseBackground(std::string_view name);
};

std::string_view inkName(Ink ink);
Linear inkLight(Ink ink);

class InkMatcher {
public:
    // `threshold`: the light (linear, 0..1 of white's) of the grey that is as near black as
    // white. OKLab alone puts it at 0.125, the grey the eye sees halfway between them: right
    // for the flat areas of a photo. At 0.5 a pixel that a dark stroke or an edge covers
    // half takes the ink whose light is nearer: right for the edges and thin strokes of text
    // and drawings, where the eye sees the pixel's light beside its neighbours'. Lightness is
    // compared as L^k with k taking the threshold's lightness to the middle, so colours
    // split between a lighter and a darker ink at the same point.
    explicit InkMatcher(const InkSet& inks, float threshold = kPerceptualThreshold);
    static constexpr float kPerceptualThreshold = 0.125f;
    static constexpr float kCoverageThreshold = 0.5f;

    Ink nearest(const Linear& colour) const { return nearest(okLab(colour)); }
    Ink nearest(const OkLab& colour) const;
    // The colour, seen as a flat area, is its nearest ink: a quarter of the way from that ink
    // to the next one or less (in OKLab, whatever the threshold), and not given its ink by
    // its hue.
    bool closeToInk(const OkLab& colour) const;
    // The ink of a stroke drawn on paper of the ink `paper`: its nearest, but never the
    // paper's own, or the stroke would vanish: then black for a grey (white on black paper),
    // else the ink nearest in hue (a pale pink line on white is red).
    Ink stroke(const Linear& colour, Ink paper) const;
    const std::vector<Ink>& inks() const { return inks_; }

    // A colour whose chroma reaches this is no grey: it keeps its hue when white or black
    // is nearest, if an ink's hue lies within kHueReach of it.
    static constexpr float kColourful = 0.12f;
    static constexpr float kHueReach = 1.31f;  // 75 degrees

private:
    OkLab warped(const OkLab& c) const;

    std::vector<Ink> inks_;
    std::vector<OkLab> plain_;
    std::vector<OkLab> labs_;  // as compared: lightness warped
    std::vector<float> hues_;
    float exponent_ = 1;       // lightness L compared as L^exponent_
};

// "50%" or "0.5": a threshold for InkMatcher, 1% to 99%; throws std::invalid_argument.
float parseThreshold(std::string_view text);

}  // namespace beamdraw::send
