/*
 * Turns raw service arguments into lamp and mode values; numbers past the last enumerator give
 * nullopt, so mode 3 is BlinkFast and 4 is refused.
 */
#include "lamps.h"

namespace beamdraw::device {

std::optional<LampId> Lamps::lampId(std::uint32_t raw) {
    if (raw > static_cast<std::uint32_t>(LampId::Red)) return std::nullopt;
    return static_cast<LampId>(raw);
}

std::optional<LampMode> Lamps::lampMode(std::uint32_t raw) {
    if (raw > static_cast<std::uint32_t>(LampMode::BlinkFast)) return std::nullopt;
    return static_cast<LampMode>(raw);
}

}  // namespace beamdraw::device
