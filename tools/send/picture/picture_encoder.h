// A screen of inks as few wire bytes of commands: a ClearLCD, then each ink's runs and
// diagonals as lines, and what is left as point lists.
//
// Inks are drawn one after the other, the most frequent first. A line of one ink may
// cross pixels of an ink drawn after it (they are drawn over later), never a white pixel
// or one of an ink drawn before it; so the drawing ends exactly on the screen asked for.
// A line is taken, greedily, where it saves bytes over setting its new pixels as points.
#pragma once

#include "picture.h"

#include "command/compose.h"
#include "device/display.h"

#include <cstdint>
#include <string>
#include <vector>

namespace beamdraw::send {

struct Encoding {
    std::vector<std::string> commands;       // without their NULs
    std::vector<command::HostCall> intent;   // what they draw
    std::uint64_t lines = 0, points = 0;
    std::uint64_t wireBytes() const;         // NULs included
};

Encoding encodePicture(const InkScreen& screen);
// The simplest encoding, for comparison: a ClearLCD and every inked pixel as a point.
Encoding encodeAsPoints(const InkScreen& screen);

// What the device shows after the commands, from their host calls.
device::Display draw(const std::vector<command::HostCall>& calls);
InkScreen inksOf(const device::Display& display);

}  // namespace beamdraw::send
