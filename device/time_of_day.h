// The host's time of day: a settable time at the start of the run, then running with the
// device's virtual clock (it wraps at midnight).
#pragma once

#include <cstdint>

namespace beamdraw::device {

struct ClockReading {
    std::uint32_t hours = 0;    // 0..23
    std::uint32_t minutes = 0;  // 0..59
    std::uint32_t seconds = 0;  // 0..59
};

class TimeOfDay {
public:
    // Throws std::invalid_argument unless hours < 24, minutes < 60, seconds < 60.
    void setStart(std::uint32_t hours, std::uint32_t minutes, std::uint32_t seconds);
    // The time of day once the virtual clock shows elapsedPicoseconds.
    ClockReading at(std::uint64_t elapsedPicoseconds) const;

private:
    std::uint64_t startSeconds_ = 12 * 3600;  // noon, unless told otherwise
};

}  // namespace beamdraw::device
