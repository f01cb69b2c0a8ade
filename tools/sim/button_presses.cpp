#include "button_presses.h"

#include "device/button.h"

namespace beamdraw::sim {

void ButtonPresses::pressAt(std::uint64_t picoseconds) { times_.push_back(picoseconds); }

void ButtonPresses::pressNow(std::uint64_t now) {
    if (times_.empty() || times_.front() > now) times_.push_front(now);
}

void ButtonPresses::update(std::uint64_t now) { button_.setLive(!times_.empty() && times_.front() <= now); }

void ButtonPresses::applicationLeft(std::uint64_t now) {
    // Only a press that has come is used up; one still ahead stays for a later run.
    if (!times_.empty() && times_.front() <= now) times_.pop_front();
    button_.setLive(false);
}

}  // namespace beamdraw::sim
