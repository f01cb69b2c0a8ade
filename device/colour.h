// Colours as the display holds them and as the firmware passes them.
//
// The display stores RGB 5-6-5 (red in bits 15:11, green 10:5, blue 4:0). The firmware
// hands a colour to the drawing services as that 16-bit value with its two bytes
// swapped, in the low half of a 32-bit argument: red arrives as 0x00F8 (0xF800),
// green as 0xE007 (0x07E0), blue as 0x1F00 (0x001F); white 0xFFFF and black 0 read
// the same either way. The upper half of the argument carries nothing and is ignored.
#pragma once

#include <array>
#include <cstdint>

namespace beamdraw::device {

using Rgb565 = std::uint16_t;

inline constexpr Rgb565 kBlack = 0x0000;
inline constexpr Rgb565 kWhite = 0xFFFF;

// The display colour of a drawing service's colour argument.
constexpr Rgb565 decodeWireColour(std::uint32_t argument) {
    const auto low = static_cast<std::uint16_t>(argument & 0xFFFFu);
    return static_cast<Rgb565>((low >> 8) | ((low & 0xFFu) << 8));
}

// 8-bit red, green, blue; each field widened by repeating its top bits, so 5-6-5
// white becomes 255, 255, 255 and black stays 0.
constexpr std::array<std::uint8_t, 3> toRgb888(Rgb565 colour) {
    const unsigned r = (colour >> 11) & 0x1Fu;
    const unsigned g = (colour >> 5) & 0x3Fu;
    const unsigned b = colour & 0x1Fu;
    return {static_cast<std::uint8_t>((r << 3) | (r >> 2)),
            static_cast<std::uint8_t>((g << 2) | (g >> 4)),
            static_cast<std::uint8_t>((b << 3) | (b >> 2))};
}

}  // namespace beamdraw::device
