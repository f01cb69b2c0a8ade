// When the device's button goes down in a simulator run: at moments the script names
// (@press) or the command line sets (--press-at), after a number of handler calls
// (--press-after), when the live key is hit or the button is clicked on the live view's
// page, or when the simulator ends the run itself.
// Each press holds until the application has left (MENU_LEAVE), so it cannot be missed,
// and is then used up: a restarted application does not see it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

namespace beamdraw::device {
class Button;
}

namespace beamdraw::sim {

enum class PressCause { Script, AtTime, AfterCalls, Key, Page, ScriptDone, Debugger, Restart };

// How a run's summary says why the button went down.
std::string_view describe(PressCause cause);

class ButtonPresses {
public:
    explicit ButtonPresses(device::Button& button) : button_(button) {}

    // Presses may come in any order; one that is due already goes down at the next update.
    void pressAt(std::uint64_t picoseconds, PressCause cause);
    void pressNow(std::uint64_t now, PressCause cause) { pressAt(now, cause); }
    // Before the firmware reads the button: down if a press has come.
    void update(std::uint64_t now);
    // The application left: the press that made it leave is used up, and its cause given.
    std::optional<PressCause> applicationLeft(std::uint64_t now);
    bool pending() const { return !presses_.empty(); }
    // When the next press comes (kNone: none is waiting).
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::uint64_t nextAt() const { return presses_.empty() ? kNone : presses_.front().at; }

private:
    struct Press {
        std::uint64_t at;
        PressCause cause;
    };
    device::Button& button_;
    std::deque<Press> presses_;  // in time order
};

}  // namespace beamdraw::sim
