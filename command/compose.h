// Commands that the device parses as intended, from what a person asks for: clear the
// screen, a text at a place, points, a line, in black, red, green or blue.
//
// Each command is built so the interpreter finds its fields: the point list's leading
// element left empty, end x of a line written with three digits, the message's last
// character a ")" the device drops. A point list is split over as many commands as its
// 30-character messages need; a long text over several commands along its line, or with
// wrap over lines of the 8 x 8 font going down the screen.
//
// What would make the device draw something else is refused with a ComposeError, unless
// `force` is set: a coordinate outside 0..127 (with force: taken modulo 128, as the
// device would), a message holding an action keyword or a NUL, a character the device's
// font cannot show (with force: sent as '?', command/device_text.h), a text that leaves
// the screen (with force: what still starts on the screen is sent, and the warning says
// how much is left out). Every command made is checked against the interpreter's model.
#pragma once

#include "interpreter_model.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::command {

enum class Colour { Black, Red, Green, Blue };

// "red" -> Red; nullopt for any other name (the names are red green blue black).
std::optional<Colour> colourByName(std::string_view name);
std::uint32_t wireColour(Colour colour);
// The keyword a command carries for the colour ("" for black).
std::string_view colourKeyword(Colour colour);

struct Point {
    std::int64_t x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct ComposeOptions {
    bool force = false;  // send what would be refused, with a warning
    bool wrap = false;   // a long text goes on over the following lines of the font
};

class ComposeError : public std::runtime_error {
public:
    enum class Kind {
        CoordinateOutOfRange,  // a coordinate outside 0..127
        KeywordInMessage,      // a message holding ClearLCD, Pixel or Line
        NulInMessage,          // a NUL would end the command early
        OffScreen,             // a text that leaves the screen
        Unshowable,            // a character the device's font cannot show
        Unparsed,              // the device would read the command otherwise (a bug here)
    };
    ComposeError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Commands (texts without their NUL) and the warnings about what --force let through.
struct Composed {
    std::vector<std::string> commands;
    std::vector<std::string> warnings;
    std::vector<HostCall> intent;  // the host calls the commands are meant to make
};

inline constexpr unsigned kFontWidth = 8, kFontHeight = 8;

Composed composeClear();
// The message (UTF-8, as typed) with its lower-left corner at (x, y).
Composed composeText(std::int64_t x, std::int64_t y, std::string_view message, const ComposeOptions& options = {});
Composed composePoints(Colour colour, std::span<const Point> points, const ComposeOptions& options = {});
Composed composeLine(Colour colour, Point from, Point to, const ComposeOptions& options = {});

}  // namespace beamdraw::command
