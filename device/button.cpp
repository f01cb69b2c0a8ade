#include "button.h"

#include <algorithm>
#include <stdexcept>

namespace beamdraw::device {
namespace {

// Whether value lies in [start, start + length), without overflowing at the end of time.
bool within(std::uint64_t value, std::uint64_t start, std::uint64_t length) {
    return value >= start && value - start < length;
}

}  // namespace

void Button::addPress(const ButtonPress& press) {
    if (press.hold == 0) {
        throw std::invalid_argument("a button press held for 0 is never seen: hold it for at least 1 handler "
                                    "call or 1 picosecond");
    }
    presses_.push_back(press);
}

bool Button::scriptedDown(const ButtonPress& press, std::uint64_t nowPicoseconds) const {
    if (press.trigger == ButtonPress::Trigger::AtTime) return within(nowPicoseconds, press.at, press.hold);
    // Handler call number handlerCalls_ (counted from 1) is running; the press covers
    // calls at + 1 .. at + hold.
    return handlerCalls_ > 0 && within(handlerCalls_ - 1, press.at, press.hold);
}

ButtonState Button::read(std::uint64_t nowPicoseconds) const {
    const bool down = live_ || std::any_of(presses_.begin(), presses_.end(), [&](const ButtonPress& press) {
                          return scriptedDown(press, nowPicoseconds);
                      });
    return down ? ButtonState::Pushed : ButtonState::Released;
}

}  // namespace beamdraw::device
