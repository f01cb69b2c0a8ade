/*
 * Keeps the presses of a run in time order and works the device's button from them. update() holds
 * the button down while the earliest press is due, and goes on doing so until applicationLeft()
 * lets it up and uses that press up. Later presses wait their turn.
 */
#include "button_presses.h"

#include "device/button.h"

#include <algorithm>

namespace beamdraw::sim {

// No default case, so that a compiler's switch warning can point at a cause without a text; the
// last return serves values outside the enum.
std::string_view describe(PressCause cause) {
    switch (cause) {
    case PressCause::Script: return "the script pushed the button (@press)";
    case PressCause::AtTime: return "the button was pushed at the set time (--press-at)";
    case PressCause::AfterCalls: return "the button was pushed after the set handler calls (--press-after)";
    case PressCause::Key: return "the button key was pressed";
    case PressCause::Page: return "the button was pushed on the page";
    case PressCause::ScriptDone: return "the script was used up: the simulator pushed the button";
    case PressCause::Debugger: return "the button was pushed from the debugger (monitor press)";
    case PressCause::Restart: return "the button was pushed to start the application again";
    }
    return "the button was pushed";
}

void ButtonPresses::pressAt(std::uint64_t picoseconds, PressCause cause) {
    const auto later = std::upper_bound(presses_.begin(), presses_.end(), picoseconds,
                                        [](std::uint64_t at, const Press& p) { return at < p.at; });
    // upper_bound places an equal time behind: with 5 and 9 waiting, another 5 goes between them,
    // so the earlier one gives its cause first.
    presses_.insert(later, Press{picoseconds, cause});
}

void ButtonPresses::update(std::uint64_t now) { button_.setLive(!presses_.empty() && presses_.front().at <= now); }

std::optional<PressCause> ButtonPresses::applicationLeft(std::uint64_t now) {
    button_.setLive(false);
    // Only a press that has come is used up; one still ahead stays for a later run.
    if (presses_.empty() || presses_.front().at > now) return std::nullopt;
    const PressCause cause = presses_.front().cause;
    presses_.pop_front();
    return cause;
}

}  // namespace beamdraw::sim
