// When the device's button goes down in a simulator run: at moments the script names
// (@press), when the live key is hit, or when the simulator ends the run itself. Each press
// holds until the application has left (MENU_LEAVE), so it cannot be missed, and is then
// used up: a restarted application does not see it.
#pragma once

#include <cstdint>
#include <deque>

namespace beamdraw::device {
class Button;
}

namespace beamdraw::sim {

class ButtonPresses {
public:
    explicit ButtonPresses(device::Button& button) : button_(button) {}

    // Presses must come in time order; pressNow may come at any time.
    void pressAt(std::uint64_t picoseconds);
    void pressNow(std::uint64_t now);
    // Before the firmware reads the button: down if a press has come.
    void update(std::uint64_t now);
    // The application left: the press that made it leave is used up.
    void applicationLeft(std::uint64_t now);
    bool pending() const { return !times_.empty(); }

private:
    device::Button& button_;
    std::deque<std::uint64_t> times_;
};

}  // namespace beamdraw::sim
