#include "ink_matcher.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace beamdraw::send {
namespace {

constexpr std::array<std::string_view, 5> kNames{"white", "black", "red", "green", "blue"};

Ink inkByName(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<Ink>(i);
    throw std::invalid_argument("'" + std::string(name) + "' is no ink: black, red, green, blue (or white)");
}

float hueGap(float a, float b) {
    const float gap = std::fabs(a - b);
    return gap > std::numbers::pi_v<float> ? 2 * std::numbers::pi_v<float> - gap : gap;
}

}  // namespace

std::string_view inkName(Ink ink) { return kNames[static_cast<std::size_t>(ink)]; }

Linear inkLight(Ink ink) {
    switch (ink) {
    case Ink::Black: return {0, 0, 0};
    case Ink::Red: return {1, 0, 0};
    case Ink::Green: return {0, 1, 0};
    case Ink::Blue: return {0, 0, 1};
    case Ink::White: break;
    }
    return {1, 1, 1};
}

InkSet InkSet::parse(std::string_view list) {
    InkSet set;
    set.allowed = {true, false, false, false, false};
    std::size_t from = 0;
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

InkMatcher::InkMatcher(const InkSet& set) {
    for (std::size_t i = 0; i < set.allowed.size(); ++i) {
        const auto ink = static_cast<Ink>(i);
        if (i == 0 || set.allowed[i]) {
            inks_.push_back(ink);
            labs_.push_back(okLab(inkLight(ink)));
        }
    }
}

namespace {

float weighted(const OkLab& c, const OkLab& ink) {
    const float dL = c.L - ink.L, da = c.a - ink.a, db = c.b - ink.b;
    return dL * dL + 4 * (da * da + db * db);
}

}  // namespace

float InkMatcher::gap(const OkLab& c, Ink ink) const {
    for (std::size_t i = 0; i < inks_.size(); ++i)
        if (inks_[i] == ink) return weighted(c, labs_[i]);
    return weighted(c, okLab(inkLight(ink)));
}

Ink InkMatcher::nearest(const OkLab& c) const {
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
    float bestGap = kHueReach;
    for (std::size_t i = 0; i < labs_.size(); ++i) {
        if (inks_[i] == Ink::White || inks_[i] == Ink::Black) continue;
        const float gap = hueGap(c.hue(), labs_[i].hue());
        if (gap <= bestGap) bestGap = gap, byHue = i;
    }
    return inks_[byHue];
}

Ink InkMatcher::stroke(const Linear& colour, Ink paper) const {
    const OkLab c = okLab(colour);
    const Ink ink = nearest(c);
    if (ink != paper) return ink;
    const auto allowed = [&](Ink i) { return std::find(inks_.begin(), inks_.end(), i) != inks_.end() && i != paper; };
    if (c.chroma() < kColourful / 2) {
        for (const Ink grey : {paper == Ink::Black ? Ink::White : Ink::Black, Ink::White})
            if (allowed(grey)) return grey;
    }
    Ink best = paper;
    float bestGap = 1e30f;
    for (std::size_t i = 0; i < inks_.size(); ++i) {
        if (!allowed(inks_[i]) || inks_[i] == Ink::White || inks_[i] == Ink::Black) continue;
        const float gap = hueGap(c.hue(), labs_[i].hue());
        if (gap < bestGap) bestGap = gap, best = inks_[i];
    }
    if (best == paper)  // no ink of any hue: the darkest other
        for (const Ink grey : {Ink::Black, Ink::White})
            if (allowed(grey)) return grey;
    return best;
}

}  // namespace beamdraw::send
