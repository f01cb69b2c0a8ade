/*
 * Turns names into inks and colours into the ink that stands for them. The constructor fills
 * parallel vectors, one entry per usable ink, so an index found in one holds for the others.
 * Matching compares squared OKLab distances to those entries: nearest and stroke with lightness
 * warped by the threshold, closeToInk with it unwarped, though it then asks nearest to agree.
 * Where white or black would win over a distinct colour, hue may decide instead.
 */
#include "ink_matcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace beamdraw::send {
namespace {

// Indexed by the value of Ink, so the order must match the enumerators, as must the table in
// inkLight.
constexpr std::array<std::string_view, 5> kNames{"white", "black", "red", "green", "blue"};

Ink inkByName(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<Ink>(i);
    throw std::invalid_argument("'" + std::string(name) + "' is no ink: black, red, green, blue (or white)");
}

// Hues are angles, so the shorter way round counts: 3.0 and -3.0 are 6.0 apart one way but about
// 0.28 the other.
float hueGap(float a, float b) {
    const float gap = std::fabs(a - b);
    return gap > std::numbers::pi_v<float> ? 2 * std::numbers::pi_v<float> - gap : gap;
}

}  // namespace

std::string_view inkName(Ink ink) { return kNames[static_cast<std::size_t>(ink)]; }

Linear inkLight(Ink ink) {
    static constexpr std::array<Linear, 5> kLight{{{1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    return kLight[static_cast<std::size_t>(ink)];
}

InkSet InkSet::parse(std::string_view list) {
    InkSet set;
    set.allowed = {true, false, false, false, false};
    std::size_t from = 0;
    // With <= an empty list or a trailing comma gets one more round, finds an empty name and
    // throws: "black," has size 6, and from reaches 6.
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        const std::string_view name = list.substr(from, comma - from);
        if (name.empty()) throw std::invalid_argument("give the inks as a list such as black,red,blue");
        const Ink ink = inkByName(name);
        if (ink == Ink::White) throw std::invalid_argument("white is the screen itself, always there: list the inks drawn on it (black, red, green, blue)");
        set.allowed[static_cast<std::size_t>(ink)] = true;
        from = comma + 1;
    }
    return set;
}

Ink InkSet::parseBackground(std::string_view name) { return inkByName(name); }

float parseThreshold(std::string_view text) {
    const bool percent = !text.empty() && text.back() == '%';
    const std::string number(percent ? text.substr(0, text.size() - 1) : text);
    const char* end = nullptr;
    errno = 0;
    const double value = number.empty() ? 0 : std::strtod(number.c_str(), const_cast<char**>(&end));
    // NaN has to be stopped here, as it would pass both range comparisons below.
    if (number.empty() || end != number.c_str() + number.size() || errno != 0 || !std::isfinite(value))
        throw std::invalid_argument("'" + std::string(text) + "' is no threshold: give the light of the grey "
                                    "that turns from black to white, e.g. 50% (or 0.5)");
    // 50% gives 0.5, but a bare 50 stays 50 and is refused.
    const double share = percent ? value / 100 : value;
    if (share < 0.01 || share > 0.99)
        throw std::invalid_argument("the threshold is " + std::string(text) + ": give 1% to 99%");
    return static_cast<float>(share);
}

InkMatcher::InkMatcher(const InkSet& set, float threshold) {
    // A grey of light t has lightness cbrt(t): the exponent takes it to 0.5.
    const float lightness = std::cbrt(std::clamp(threshold, 0.01f, 0.99f));
    // A threshold of 0.125 has lightness 0.5 and gives exponent 1; 0.5 has about 0.794 and gives
    // about 3, which darkens the greys before they are compared.
    exponent_ = std::log(0.5f) / std::log(lightness);
    for (std::size_t i = 0; i < set.allowed.size(); ++i) {
        const auto ink = static_cast<Ink>(i);
        // White goes in even if the set leaves it out, so inks_ is never empty.
        if (i == 0 || set.allowed[i]) {
            inks_.push_back(ink);
            plain_.push_back(okLab(inkLight(ink)));
            labs_.push_back(warped(plain_.back()));
            hues_.push_back(plain_.back().hue());
        }
    }
}

OkLab InkMatcher::warped(const OkLab& c) const {
    // Black at 0 and white at 1 stay put; only what lies between moves. A negative lightness is
    // raised to 0 first, since pow of a negative base with a fractional exponent gives NaN.
    return {exponent_ == 1 ? c.L : std::pow(std::max(c.L, 0.0f), exponent_), c.a, c.b};
}

namespace {

float weighted(const OkLab& c, const OkLab& ink) {
    const float dL = c.L - ink.L, da = c.a - ink.a, db = c.b - ink.b;
    // Counting the colour axes twice makes 4 once squared: a gap of 0.1 in a weighs as much as 0.2
    // in lightness.
    return dL * dL + 4 * (da * da + db * db);
}

}  // namespace

Ink InkMatcher::nearest(const OkLab& colour) const {
    const OkLab c = warped(colour);
    std::size_t best = 0;
    float bestDistance = 1e30f;
    for (std::size_t i = 0; i < labs_.size(); ++i) {
        const float d = weighted(c, labs_[i]);
        if (d < bestDistance) bestDistance = d, best = i;
    }
    const Ink chosen = inks_[best];
    if ((chosen != Ink::White && chosen != Ink::Black) || c.chroma() < kColourful) return chosen;
    // A colour that is clearly no grey: the ink nearest in hue, if one is near enough.
    std::size_t byHue = best;
    // byHue starts as the white or black already found, which stands when no coloured ink lies
    // within reach.
    float bestGap = kHueReach;
    for (std::size_t i = 0; i < labs_.size(); ++i) {
        if (inks_[i] == Ink::White || inks_[i] == Ink::Black) continue;
        const float gap = hueGap(c.hue(), hues_[i]);
        if (gap <= bestGap) bestGap = gap, byHue = i;
    }
    return inks_[byHue];
}

bool InkMatcher::closeToInk(const OkLab& c) const {
    // As the eye sees a flat area: in OKLab itself, whatever the threshold.
    float first = 1e30f, second = 1e30f;
    std::size_t best = 0;
    for (std::size_t i = 0; i < plain_.size(); ++i) {
        const float d = weighted(c, plain_[i]);
        if (d < first) second = first, first = d, best = i;
        else if (d < second) second = d;
    }
    // A quarter of the way: a third as far from the one as from the other (squared, a ninth).
    return 9 * first <= second && nearest(c) == inks_[best];
}

Ink InkMatcher::stroke(const Linear& colour, Ink paper) const {
    const OkLab c = okLab(colour);
    const Ink ink = nearest(c);
    if (ink != paper) return ink;
    const auto allowed = [&](Ink i) { return std::find(inks_.begin(), inks_.end(), i) != inks_.end() && i != paper; };
    // Hue says little this near grey, so black or white is tried first. On white paper without
    // black in the set neither is allowed, and the search by hue decides.
    if (c.chroma() < kColourful / 2) {
        for (const Ink grey : {paper == Ink::Black ? Ink::White : Ink::Black, Ink::White})
            if (allowed(grey)) return grey;
    }
    // Unlike in nearest, the hue gap has no limit here: any coloured ink other than the paper's
    // will do.
    Ink best = paper;
    float bestGap = 1e30f;
    for (std::size_t i = 0; i < inks_.size(); ++i) {
        if (!allowed(inks_[i]) || inks_[i] == Ink::White || inks_[i] == Ink::Black) continue;
        const float gap = hueGap(c.hue(), hues_[i]);
        if (gap < bestGap) bestGap = gap, best = inks_[i];
    }
    // White is always among the inks, so the paper itself comes back only when it is white and the
    // sole ink.
    if (best == paper)  // no ink of any hue: the darkest other
        for (const Ink grey : {Ink::Black, Ink::White})
            if (allowed(grey)) return grey;
    return best;
}

}  // namespace beamdraw::send
