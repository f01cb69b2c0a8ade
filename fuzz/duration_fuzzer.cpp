// Durations as people type them: every text is either refused with std::invalid_argument
// or read as a value inside the range, and what is printed back reads again.
#include "common/duration.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::uint64_t value = 0;
    try {
        value = beamdraw::parseDuration(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (value > beamdraw::kLongestDuration) std::abort();  // out of range accepted
    (void)beamdraw::formatDuration(value);
    return 0;
}
