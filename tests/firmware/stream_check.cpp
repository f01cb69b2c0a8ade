/*
 * Judges one recorded host call, or one handler call's outcome, and answers with an empty string
 * or a description of the first rule broken. Host calls are told apart by slot number, looked up
 * in the service table, and each kind has its own limits on arguments. No state is kept between
 * checks, so they can run in any order.
 */
#include "stream_check.h"

#include "device/services.h"

#include <algorithm>
#include <array>

namespace beamdraw::test {
namespace {

using device::Service;

unsigned slotOf(Service service) { return device::serviceInfo(service).slot; }

// RGB565 values with their two bytes swapped: red 0xF800 becomes 0x00F8.
constexpr std::array<std::uint32_t, 4> kColours{0x0000, 0x00F8, 0xE007, 0x1F00};  // black, red, green, blue

bool isColour(std::uint32_t value) { return std::find(kColours.begin(), kColours.end(), value) != kColours.end(); }

// The size test comes first, so the range never runs past the arguments; a negative coordinate
// arrives as a huge unsigned value and fails the limit.
bool coordinates(const RecordedCall& call, std::size_t count) {
    return call.args.size() >= count &&
           std::all_of(call.args.begin(), call.args.begin() + static_cast<std::ptrdiff_t>(count),
                       [](std::uint32_t v) { return v <= 127; });
}

}  // namespace

// The one fill a command makes: ClearLCD's.
constexpr std::array<std::uint32_t, 5> kClear{0, 0, 128, 128, 0xFFFF};

std::string implausibleCall(const RecordedCall& call) {
    const auto& a = call.args;
    // Described only when found wrong: the byte-stream fuzzer checks every call of every input.
    struct Described {
        const RecordedCall& call;
        std::string operator+(const char* problem) const { return describe(call) + problem; }
    } const what{call};
    if (call.slot == slotOf(Service::FillArea))
        return std::ranges::equal(a, kClear) ? "" : what + ": a fill other than the clear";
    if (call.slot == slotOf(Service::DrawText)) {
        if (!coordinates(call, 2)) return what + ": a text position outside 0..127";
        if (call.text.size() > 30) return what + ": a message longer than 30 characters";
        // For "ab" the fourth argument must be 3.
        if (a.size() < 4 || a[3] != call.text.size() + 1) return what + ": a length that is not the text's plus 1";
        return "";
    }
    if (call.slot == slotOf(Service::PlotPoint))
        return coordinates(call, 2) && a.size() == 3 && isColour(a[2]) ? "" : what + ": a point outside the rules";
    if (call.slot == slotOf(Service::DrawSegment))
        return coordinates(call, 4) && a.size() == 5 && isColour(a[4]) ? "" : what + ": a line outside the rules";
    if (call.slot == slotOf(Service::ReadButton)) return "";
    // Reached by any slot not handled above, so a new kind of host call needs its own case.
    return what + ": a host call no command makes";
}

std::string implausibleHandlerCall(std::uint32_t result, std::uint32_t gNext) {
    if (result != 0 && result != 1)
        return "the handler returned " + std::to_string(result) + ", neither MENU_LEAVE (0) nor MENU_CONTINUE (1)";
    // An index of 1099 still passes, 1100 does not.
    if (gNext >= kCommandBufferSize)
        return "gNext is " + std::to_string(gNext) + ", past gCommand's " + std::to_string(kCommandBufferSize) +
               " bytes";
    return "";
}

}  // namespace beamdraw::test
