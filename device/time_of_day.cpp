/*
 * Turns the virtual clock's elapsed time into hours, minutes and seconds by adding it to a start
 * kept as seconds since midnight.
 */
#include "time_of_day.h"

#include <stdexcept>
#include <string>

namespace beamdraw::device {
namespace {
constexpr std::uint64_t kPicosecondsPerSecond = 1'000'000'000'000;
constexpr std::uint64_t kSecondsPerDay = 24 * 3600;
}  // namespace

void TimeOfDay::setStart(std::uint32_t hours, std::uint32_t minutes, std::uint32_t seconds) {
    if (hours >= 24 || minutes >= 60 || seconds >= 60) {
        throw std::invalid_argument(std::to_string(hours) + ":" + std::to_string(minutes) + ":" +
                                    std::to_string(seconds) +
                                    " is not a time of day: give hours 0..23, minutes and seconds 0..59");
    }
    startSeconds_ = std::uint64_t{hours} * 3600 + minutes * 60 + seconds;
}

ClockReading TimeOfDay::at(std::uint64_t elapsedPicoseconds) const {
    // Part seconds are dropped before the start is added. From 23:59:59 (86399), two seconds on
    // give 86401, which wraps to 1, or 00:00:01.
    const std::uint64_t secondOfDay = (startSeconds_ + elapsedPicoseconds / kPicosecondsPerSecond) % kSecondsPerDay;
    return {static_cast<std::uint32_t>(secondOfDay / 3600), static_cast<std::uint32_t>(secondOfDay / 60 % 60),
            static_cast<std::uint32_t>(secondOfDay % 60)};
}

}  // namespace beamdraw::device
