// What the page needs of the sender's side: the bytes a typed command is sent as (and how
// long it keeps the line), the sender's check of what the device will make of it, and what a
// script or picture dropped on the page becomes. The live view holds no knowledge of the
// command language itself; the program that serves it hands it a desk built on the
// command library.
#pragma once

#include "live_exchange.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::web {

// A typed command, script or picture that cannot be sent; what() says what is wrong.
class BadCommand : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct CommandCheck {
    std::vector<std::string> calls;  // the host calls the device will make, in order
    std::vector<std::string> traps;  // where the device will not do what the text seems to ask
};

// A dropped file as it goes on the line, and what the person should know of it (lines left
// out, commands that fall into a trap).
struct Dropped {
    std::vector<PageSend> sends;
    std::vector<std::string> notes;
};

class CommandDesk {
public:
    virtual ~CommandDesk() = default;
    // The bytes the device reads for a text typed on the page (UTF-8), by the command
    // library's rule for texts. Throws BadCommand.
    virtual std::string deviceText(std::string_view utf8) const = 0;
    // The command's bytes on the line (its NUL included) and its time there. `typed` is
    // Latin-1, as the device reads it. Throws BadCommand.
    virtual PageSend compose(std::string_view typed) const = 0;
    // Throws BadCommand.
    virtual CommandCheck check(std::string_view typed) const = 0;
    // A script file's bytes, read as beamdraw-send reads a script. Throws BadCommand
    // ("name:line: ..." for a bad line).
    virtual Dropped script(std::string_view bytes, std::string_view name) const = 0;
    // A picture file's bytes. Throws BadCommand (a desk that takes no pictures too).
    virtual Dropped picture(std::string_view, std::string_view) const {
        throw BadCommand("pictures are beamed by beamdraw-send (image, or serve for the page of a real device)");
    }
    // What may be dropped on the page: "script", and "picture" where pictures are taken.
    virtual std::vector<std::string> drops() const { return {"script"}; }
};

}  // namespace beamdraw::web
