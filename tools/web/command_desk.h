// What the page's command box needs of the sender's side: the bytes a typed command is
// sent as, and the sender's check of what the device will make of it. The live view
// holds no knowledge of the command language itself; the simulator hands it a desk built
// on the command library.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::web {

// A typed command that cannot be sent; what() says what is wrong.
class BadCommand : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct CommandCheck {
    std::vector<std::string> calls;  // the host calls the device will make, in order
    std::vector<std::string> traps;  // where the device will not do what the text seems to ask
};

class CommandDesk {
public:
    virtual ~CommandDesk() = default;
    // The bytes the device reads for a text typed on the page (UTF-8), by the command
    // library's rule for texts. Throws BadCommand.
    virtual std::string deviceText(std::string_view utf8) const = 0;
    // The command's bytes on the line, its NUL included. `typed` is Latin-1, as the device
    // reads it. Throws BadCommand.
    virtual std::string compose(std::string_view typed) const = 0;
    // Throws BadCommand.
    virtual CommandCheck check(std::string_view typed) const = 0;
};

}  // namespace beamdraw::web
