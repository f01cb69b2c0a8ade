// The device's two lamps.
//
// Host_SetLamp(id, mode): id LED_GREEN 0 or LED_RED 1; mode LED_OFF 0, LED_ON 1,
// LED_BLINK_SLOW 2 (about 1 Hz), LED_BLINK_FAST 3 (about 4 Hz). The model keeps each
// lamp's mode; blinking is a mode, not a moving state. Both lamps are off at power-up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace beamdraw::device {

enum class LampId : std::uint8_t { Green = 0, Red = 1 };
enum class LampMode : std::uint8_t { Off = 0, On = 1, BlinkSlow = 2, BlinkFast = 3 };

class Lamps {
public:
    // The lamp and mode for raw service arguments, if both are known values.
    static std::optional<LampId> lampId(std::uint32_t raw);
    static std::optional<LampMode> lampMode(std::uint32_t raw);

    void set(LampId lamp, LampMode mode) { modes_[static_cast<std::size_t>(lamp)] = mode; }
    LampMode mode(LampId lamp) const { return modes_[static_cast<std::size_t>(lamp)]; }

private:
    std::array<LampMode, 2> modes_{LampMode::Off, LampMode::Off};
};

}  // namespace beamdraw::device
