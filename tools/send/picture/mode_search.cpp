#include "mode_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace beamdraw::send {
namespace {

// The threshold moves in lightness (its cube root), where equal steps look about equally
// far apart, between a dark and a light grey.
constexpr float kLowestThreshold = 0.08f, kHighestThreshold = 0.6f;
constexpr float kLightnessStep = 0.08f;
constexpr double kStrengthStep = 0.25, kWeakest = 1.0 / 16;
constexpr int kSteps = 4;               // step lengths tried from each start, halving
constexpr std::size_t kMostModes = 48;  // a bound on the search, whatever the picture

struct Family {
    Dither dither;
    bool wide;
};

bool sameFamily(const DitherMode& a, const DitherMode& b) { return a.dither == b.dither && a.wide == b.wide; }

// A setting the search moves, rounded so that a mode reached twice is recognised.
double roundedStrength(double s) { return std::round(s * 256) / 256; }
float roundedThreshold(double t) { return static_cast<float>(std::round(t * 1024) / 1024); }

std::vector<Family> families(const SearchSpace& space) {
    std::vector<Family> out;
    for (const Family f : {Family{Dither::Diffusion, false}, Family{Dither::Diffusion, true}, Family{Dither::Ordered, false},
                           Family{Dither::Stripes, false}, Family{Dither::None, false}})
        if (!space.dither || *space.dither == f.dither) out.push_back(f);
    return out;
}

}  // namespace

std::vector<Rendering> renderModes(const std::vector<DitherMode>& modes,
                                   const std::function<Rendering(const DitherMode&)>& render) {
    std::vector<Rendering> out(modes.size());
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto worker = [&] {
        for (std::size_t i; (i = next++) < modes.size();) {
            try {
                out[i] = render(modes[i]);
            } catch (...) {
                const std::lock_guard lock(failureLock);
                if (!failure) failure = std::current_exception();
            }
        }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    {
        std::vector<std::jthread> pool;  // joined on the way out, whatever happens
        try {
            for (unsigned t = 1; t < std::min<std::size_t>(threads, modes.size()); ++t) pool.emplace_back(worker);
        } catch (const std::system_error&) {
            // No more threads to be had: the ones there are (this one at least) do the rest.
        }
        worker();
    }
    if (failure) std::rethrow_exception(failure);
    return out;
}

std::vector<DitherMode> ladder(const SearchSpace& space) {
    std::vector<DitherMode> modes;
    const float own = space.threshold.value_or(space.pictureThreshold);
    for (const Family f : families(space)) {
        if (f.dither == Dither::None) {
            std::vector<float> thresholds{own};
            if (!space.threshold)
                for (const float t : {InkMatcher::kPerceptualThreshold, 0.25f, InkMatcher::kCoverageThreshold})
                    if (t != own) thresholds.push_back(t);
            for (const float t : thresholds) modes.push_back({Dither::None, 1, false, t});
            continue;
        }
        std::vector<double> strengths{1.0, 0.5, 0.25};
        if (space.strength) strengths = {*space.strength};
        for (const double s : strengths) modes.push_back({f.dither, s, f.wide, own});
    }
    return modes;
}

std::vector<DitherMode> neighbours(const DitherMode& from, int step, const SearchSpace& space) {
    std::vector<DitherMode> out;
    const double scale = std::ldexp(1.0, -step);
    if (!space.strength && from.dither != Dither::None) {
        for (const double sign : {-1.0, 1.0}) {
            DitherMode m = from;
            m.strength = roundedStrength(std::clamp(from.strength + sign * kStrengthStep * scale, kWeakest, 1.0));
            if (m.strength != from.strength) out.push_back(m);
        }
    }
    if (!space.threshold) {
        for (const double sign : {-1.0, 1.0}) {
            DitherMode m = from;
            const double lightness = std::cbrt(double(from.threshold)) + sign * kLightnessStep * scale;
            m.threshold = roundedThreshold(std::clamp(lightness * lightness * lightness, double(kLowestThreshold),
                                                      double(kHighestThreshold)));
            if (m.threshold != from.threshold) out.push_back(m);
        }
    }
    return out;
}

SearchResult searchModes(const SearchSpace& space, std::uint64_t budget,
                         const std::function<Rendering(const DitherMode&)>& render) {
    SearchResult result;
    // The index of each mode asked for, worked out now unless it was before (none once the
    // search has worked out its most).
    auto add = [&](const std::vector<DitherMode>& modes) {
        std::vector<DitherMode> fresh;
        std::vector<std::size_t> at;
        for (const DitherMode& m : modes) {
            const auto old = std::find_if(result.tried.begin(), result.tried.end(), [&](const Rendering& r) { return r.mode == m; });
            const auto pending = std::find(fresh.begin(), fresh.end(), m);
            if (old != result.tried.end()) at.push_back(std::size_t(old - result.tried.begin()));
            else if (pending != fresh.end()) at.push_back(result.tried.size() + std::size_t(pending - fresh.begin()));
            else if (result.tried.size() + fresh.size() < kMostModes) {
                at.push_back(result.tried.size() + fresh.size());
                fresh.push_back(m);
            }
        }
        for (Rendering& r : renderModes(fresh, render)) result.tried.push_back(std::move(r));
        return at;
    };
    auto fits = [&](std::size_t i) { return result.tried[i].airTime <= budget; };
    // What the pattern search lowers: the error of a mode that fits, the air time of one
    // that does not (it walks into the budget first).
    auto worse = [&](std::size_t a, std::size_t b) {
        if (fits(a) != fits(b)) return fits(b);
        return fits(a) ? result.tried[a].error > result.tried[b].error : result.tried[a].airTime > result.tried[b].airTime;
    };
    add(ladder(space));
    // A start in each dithering: its best that fits, or its cheapest; the best first.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < result.tried.size(); ++i) {
        const auto same = std::find_if(starts.begin(), starts.end(),
                                       [&](std::size_t j) { return sameFamily(result.tried[j].mode, result.tried[i].mode); });
        if (same == starts.end()) starts.push_back(i);
        else if (worse(*same, i)) *same = i;
    }
    std::sort(starts.begin(), starts.end(), [&](std::size_t a, std::size_t b) { return worse(b, a); });
    for (const std::size_t start : starts) {
        std::size_t here = start;
        for (int step = 0; step < kSteps && result.tried.size() < kMostModes;) {
            std::optional<std::size_t> better;
            for (const std::size_t i : add(neighbours(result.tried[here].mode, step, space)))
                if (worse(better.value_or(here), i)) better = i;
            if (better) here = *better;
            else ++step;
        }
    }
    for (std::size_t i = 0; i < result.tried.size(); ++i)
        if (fits(i) && (!result.best || result.tried[i].error < result.tried[*result.best].error)) result.best = i;
    return result;
}

}  // namespace beamdraw::send
