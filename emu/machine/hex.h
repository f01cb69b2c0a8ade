// Hexadecimal text for reports and error messages (this toolchain has no std::format).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace beamdraw::emu {

// "0x08006000": eight digits, as addresses and registers are read on this device.
inline std::string hex32(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// "0x1C": as few digits as needed, for offsets.
inline std::string hexShort(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace beamdraw::emu
