// The command box's side of the sender, on the command library: a typed command goes out
// as its bytes and a NUL, as the remote sender sends a line, and the sender's check says
// beforehand what the device will draw and which traps the command falls into. (The
// simulator paces it behind its NUL as it paces every sender.)
#pragma once

#include "web/command_desk.h"

#include <string_view>

namespace beamdraw::sim {

class PageDesk : public web::CommandDesk {
public:
    // What the device's font cannot show is refused (command/device_text.h): the page says
    // why. Throws BadCommand.
    std::string deviceText(std::string_view utf8) const override;
    // A NUL cannot be typed into one command: it would end it there. Throws BadCommand.
    std::string compose(std::string_view typed) const override;
    web::CommandCheck check(std::string_view typed) const override;
};

}  // namespace beamdraw::sim
