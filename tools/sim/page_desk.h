// The command box's side of the sender, on the command library: a typed command goes out
// as its bytes and a NUL, as the remote sender sends a line, and the sender's check says
// beforehand what the device will draw and which traps the command falls into. A script
// dropped on the page is read as beamdraw-send reads a script. The simulator paces what it
// sends behind each NUL as it paces every sender; the desk works out the same time, so what
// may wait is bounded in line time too.
#pragma once

#include "web/command_desk.h"

#include "command/pacing.h"

#include <string_view>

namespace beamdraw::sim {

class PageDesk : public web::CommandDesk {
public:
    // `pacing`: the sender's settings behind each NUL (its fixedPause set when the pause is
    // fixed, 0 for none).
    explicit PageDesk(command::PaceSettings pacing) : pacing_(std::move(pacing)) {}

    // What the device's font cannot show is refused (command/device_text.h): the page says
    // why. Throws BadCommand.
    std::string deviceText(std::string_view utf8) const override;
    // A NUL cannot be typed into one command: it would end it there. Throws BadCommand.
    web::PageSend compose(std::string_view typed) const override;
    web::CommandCheck check(std::string_view typed) const override;
    // Commands, @raw, @pause and @pause-after-nul as a script says; @press is left out
    // (the page's button pushes it) and @baud refused (the page's sender keeps the line's rate).
    web::Dropped script(std::string_view bytes, std::string_view name) const override;

protected:
    // The commands of a picture or script as they go on the line, each with its time there.
    web::PageSend paced(std::string bytes, std::optional<std::uint64_t> pauseAfterNul = std::nullopt) const;
    // One note for the commands that fall into a trap, naming the first few.
    static void noteTraps(const web::Dropped& dropped, std::vector<std::string>& notes);

private:
    command::PaceSettings pacing_;
};

}  // namespace beamdraw::sim
