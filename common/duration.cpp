/*
 * Turns written durations into whole picoseconds and back. parseDuration cuts the text into number
 * and unit, looks the unit up in kUnits and computes in 128-bit integers, so no floating-point
 * error enters; the range is checked before the result is narrowed to 64 bits. Bad input leaves
 * through refuse or tooLong, which both throw. formatDuration goes the other way through a double
 * and rounds, so its text is for reading and need not parse back to the same value.
 */
#include "common/duration.h"

#include <array>
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace beamdraw {
namespace {

// Units are matched whole and case-sensitively: \"MS\" is unknown.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 6> kUnits{{
    {"ps", kPicosecond}, {"ns", kNanosecond}, {"us", kMicrosecond},
    {"ms", kMillisecond}, {"s", kSecond},     {"min", kMinute},
}};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Long texts (a number with hundreds of digits) are shown by their start and length.
std::string shown(std::string_view text) {
    if (text.size() <= 40) return "'" + std::string(text) + "'";
    return "'" + std::string(text.substr(0, 24)) + "...' (" + std::to_string(text.size()) + " characters)";
}

[[noreturn]] void refuse(std::string_view text, std::string_view why) {
    throw std::invalid_argument(shown(text) + " is not a duration (" + std::string(why) +
                                "): write a number and a unit (ps, ns, us, ms, s, min), e.g. 20ms or 1.5s");
}

// The limits in the message are derived from kLongestDuration by integer division: 1000000 s,
// 16666 min, 11 days.
[[noreturn]] void tooLong(std::string_view text) {
    throw std::invalid_argument(shown(text) + " is too long: a duration goes from 0 to " +
                                std::to_string(kLongestDuration / kSecond) + " s (" +
                                std::to_string(kLongestDuration / (60 * kSecond)) + " min, about " +
                                std::to_string(kLongestDuration / (86400 * kSecond)) + " days)");
}

// Wide enough for 20 digits times the largest unit.
__extension__ typedef unsigned __int128 Wide;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint64_t parseDuration(std::string_view text) {
    const std::string_view body = trim(text);
    // Signs and exponents are not part of a number: \"-5ms\" stops at length 0 and is refused for
    // having no number, while \"1e3s\" leaves \"e3s\" as an unknown unit.
    std::size_t length = 0;
    while (length < body.size() && (isDigit(body[length]) || body[length] == '.')) ++length;
    const std::string_view number = body.substr(0, length);
    const std::string_view unit = trim(body.substr(length));
    if (number.find_first_of("0123456789") == std::string_view::npos) refuse(text, "no number");
    if (number.find('.') != number.rfind('.')) refuse(text, "a malformed number");
    // Without a point, find gives npos and the minimum makes it the number's length, so \"20\" has
    // whole part \"20\" and an empty fraction. \"1.5\" splits into \"1\" and \"5\".
    const std::size_t point = std::min(number.find('.'), number.size());
    std::string_view whole = number.substr(0, point);
    const std::string_view fraction = number.substr(std::min(point + 1, number.size()));
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    // Leading zeros are already gone, so an empty whole part means 0. A zero with a unit still
    // goes through the unit check below.
    const bool zero = whole.empty() && fraction.find_first_not_of('0') == std::string_view::npos;
    if (unit.empty()) {
        if (zero) return 0;  // nothing is nothing in every unit
        refuse(text, "no unit");
    }

    const auto named = std::find_if(kUnits.begin(), kUnits.end(), [&](const auto& u) { return u.first == unit; });
    if (named == kUnits.end()) refuse(text, "unknown unit '" + std::string(unit) + "'");
    const Wide scale = named->second;

    // Exact in whole picoseconds: the whole part times the unit, plus the fraction's first
    // 18 digits times the unit, rounded half up (later digits change less than 0.001 ps).
    constexpr std::size_t kFractionDigits = 18;
    // At most 20 digits stay below 10^20; times the largest unit, 6*10^13 ps for a minute, that is
    // under 6*10^33 and fits in 128 bits. Stripping the leading zeros first keeps them from
    // counting here.
    if (whole.size() > 20) tooLong(text);
    Wide value = 0;
    for (const char c : whole) value = value * 10 + static_cast<unsigned>(c - '0');
    value *= scale;
    Wide part = 0, denominator = 1;
    for (std::size_t i = 0; i < std::min(fraction.size(), kFractionDigits); ++i) {
        part = part * 10 + static_cast<unsigned>(fraction[i] - '0');
        denominator *= 10;
    }
    // Adding half the denominator rounds half up: \"0.5ps\" gives (5 + 5) / 10 = 1, \"0.4ps\"
    // gives (4 + 5) / 10 = 0. For \"1.5s\" the fraction adds 5 * 10^12 / 10 = 5 * 10^11 ps to the
    // 10^12 of the whole part.
    value += (part * scale + denominator / 2) / denominator;
    if (value > kLongestDuration) tooLong(text);
    return static_cast<std::uint64_t>(value);
}

std::string formatDuration(std::uint64_t picoseconds) {
    struct Unit {
        const char* name;
        std::uint64_t scale;
    };
    constexpr std::array<Unit, 5> kLargestFirst{{{"s", kSecond}, {"ms", kMillisecond}, {"us", kMicrosecond},
                                                  {"ns", kNanosecond}, {"ps", kPicosecond}}};
    if (picoseconds == 0) return "0 s";
    for (const Unit& unit : kLargestFirst) {
        if (picoseconds < unit.scale) continue;
        const double value = static_cast<double>(picoseconds) / static_cast<double>(unit.scale);
        char text[48];
        // Seconds alone can reach 1000 here, since a smaller unit would have given way to the next
        // larger one. From 10000 on, %.4g would switch to an exponent (20000 s as 2e+04), so large
        // values print as whole numbers.
        std::snprintf(text, sizeof text, value >= 1000 ? "%.0f %s" : "%.4g %s", value, unit.name);
        return text;
    }
    return "0 s";
}

}  // namespace beamdraw
