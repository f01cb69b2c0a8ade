// The firmware's own figures, which do not drift: the image's sizes, and for each benchmarked
// call the instructions it runs and the deepest stack it uses below the host's stack
// pointer, measured on the real image through the emulator core.
#pragma once

#include "emu/loader/elf_image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace beamdraw::bench {

struct CallFigure {
    std::string name;             // "idle", "ClearLCD", ...
    std::string what;             // for a person: "an idle handler call (no byte waiting)"
    std::uint64_t instructions = 0;
    std::uint32_t stackBytes = 0;  // below the stack pointer the host called with
};

struct FirmwareFigures {
    std::uint32_t flashBytes = 0;  // loadable bytes in the slot
    std::uint32_t slotBytes = 0;
    std::uint32_t ramBytes = 0;    // _sdata .. _eusrstack
    std::vector<CallFigure> calls;
};

// Cycles of one byte on the line at 76800 baud (ten bits) at 72 MHz.
inline constexpr std::uint64_t kByteCycles = 72'000'000 * 10 / 76'800;
inline constexpr double kCyclesPerMicrosecond = 72.0;

// Throws std::runtime_error if the image lacks a symbol the figures need.
FirmwareFigures measureFirmware(const emu::ElfImage& image);

}  // namespace beamdraw::bench
