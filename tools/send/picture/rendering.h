// One way of drawing a picture and what it costs: the mode, the screen of inks it gives,
// the commands that draw it, their air time and the error against the picture.
#pragma once

#include "dither.h"
#include "picture.h"
#include "picture_encoder.h"

#include <cstdint>

namespace beamdraw::send {

struct Rendering {
    DitherMode mode;
    InkScreen screen;
    Encoding encoding;
    std::uint64_t airTime = 0;  // picoseconds: bytes on the line and the pauses behind them
    double error = 0;           // perceived error against the picture
};

}  // namespace beamdraw::send
