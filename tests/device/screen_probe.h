// Reads back what a test drew on the screen.
#pragma once

#include "device/display.h"

#include <set>
#include <utility>

namespace beamdraw::device::testing {

using Pixel = std::pair<unsigned, unsigned>;  // (x, y), origin bottom-left

// Every pixel whose colour differs from the background.
inline std::set<Pixel> pixelsNot(const Display& display, Rgb565 background) {
    std::set<Pixel> found;
    for (unsigned y = 0; y < Display::kHeight; ++y) {
        for (unsigned x = 0; x < Display::kWidth; ++x) {
            if (display.pixel(x, y) != background) found.insert({x, y});
        }
    }
    return found;
}

}  // namespace beamdraw::device::testing
