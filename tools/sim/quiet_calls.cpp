#include "quiet_calls.h"

namespace beamdraw::sim {

std::uint64_t quietRepeats(const emu::RepeatedCall& repeat, const QuietBounds& bounds) {
    // n repeats: host turns after repeats 0 .. n-2, service calls of repeats 0 .. n-1. Every
    // bound holds for fewer repeats if it holds for more: the largest n is searched.
    auto fits = [&](std::uint64_t n) {
        if (n == 0) return true;
        if (n - 1 > bounds.steps) return false;
        if (n >= 2 && repeat.returnTime(n - 2) >= bounds.turnsBefore) return false;
        if (repeat.returnTime(n - 1) > bounds.lastReturn) return false;
        for (std::size_t s = 0; s < repeat.services.size(); ++s) {
            const std::uint64_t at = repeat.serviceTime(n - 1, s);
            if (at >= bounds.servicesBefore) return false;
            if (repeat.services[s].call.slot == bounds.buttonSlot && at >= bounds.readsBefore) return false;
        }
        return true;
    };
    std::uint64_t low = 0, high = repeat.most;
    if (fits(high)) return high;
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (fits(middle) ? low : high) = middle;
    }
    return low;
}

}  // namespace beamdraw::sim
