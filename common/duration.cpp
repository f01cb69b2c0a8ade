#include "common/duration.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace beamdraw {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint64_t>, 6> kUnits{{
    {"ps", kPicosecond}, {"ns", kNanosecond}, {"us", kMicrosecond},
    {"ms", kMillisecond}, {"s", kSecond},     {"min", 60 * kSecond},
}};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

[[noreturn]] void refuse(std::string_view text, std::string_view why) {
    throw std::invalid_argument("'" + std::string(text) + "' is not a duration (" + std::string(why) +
                                "): write a number and a unit (ps, ns, us, ms, s, min), e.g. 20ms or 1.5s");
}

}  // namespace

std::uint64_t parseDuration(std::string_view text) {
    const std::string_view body = trim(text);
    std::size_t digits = 0;
    while (digits < body.size() && ((body[digits] >= '0' && body[digits] <= '9') || body[digits] == '.')) ++digits;
    if (digits == 0) refuse(text, "no number");
    const std::string number(body.substr(0, digits));
    const std::string_view unit = trim(body.substr(digits));
    if (unit.empty()) refuse(text, "no unit");
    if (number.find('.') != number.rfind('.') || number == ".") refuse(text, "a malformed number");

    for (const auto& [name, scale] : kUnits) {
        if (unit != name) continue;
        const double value = std::stod(number) * static_cast<double>(scale);
        if (!(value < 1.8e19)) refuse(text, "too long");
        return static_cast<std::uint64_t>(std::llround(value));
    }
    refuse(text, "unknown unit '" + std::string(unit) + "'");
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
        std::snprintf(text, sizeof text, value >= 1000 ? "%.0f %s" : "%.4g %s", value, unit.name);
        return text;
    }
    return "0 s";
}

}  // namespace beamdraw
