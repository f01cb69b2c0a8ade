// Durations of virtual time as a person writes them ("2ms", "500us", "1.5s") and as the
// simulator prints them, held in whole picoseconds like the machine's clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace beamdraw {

inline constexpr std::uint64_t kPicosecond = 1;
inline constexpr std::uint64_t kNanosecond = 1'000;
inline constexpr std::uint64_t kMicrosecond = 1'000'000;
inline constexpr std::uint64_t kMillisecond = 1'000'000'000;
inline constexpr std::uint64_t kSecond = 1'000'000'000'000;
inline constexpr std::uint64_t kMinute = 60 * kSecond;

// The longest duration any option or script line may give: 1000000 s, about 11 days of
// device time. Far below what the clock's 64 bits hold, so that sums of such durations
// (a run's limit plus pauses plus costs) stay exact.
inline constexpr std::uint64_t kLongestDuration = 1'000'000 * kSecond;

// A number and a unit (ps, ns, us, ms, s, min), e.g. "20ms", "1.5 s"; a zero needs no
// unit. Exact to the picosecond (rounded half up), from 0 to kLongestDuration. Throws
// std::invalid_argument naming the text and the accepted form or range.
std::uint64_t parseDuration(std::string_view text);

// "1.234 s", "20 ms", "500 us", "0 s": four significant digits in the largest unit that
// keeps the number at 1 or more.
std::string formatDuration(std::uint64_t picoseconds);

}  // namespace beamdraw
