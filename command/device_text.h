// The one rule for every text a person sends to the device, whichever way it comes (the
// sender's command line, a script, a debugger's `monitor send`, the live view's page).
//
// The device draws each byte as the Latin-1 character of that code, and its font has
// glyphs for the printable ones only: U+0020..U+007E and U+00A0..U+00FF. Texts are typed
// in UTF-8, so a text is turned into those bytes (é goes out as the one byte E9, not as
// the two glyphs of its UTF-8). What the font cannot show (a character beyond U+00FF such
// as €, a control character, bytes that are not UTF-8) is refused, or, where the user
// asked for it (--force), sent as '?' with a warning that says what was replaced. A byte
// the font cannot show still goes out where it is written as an escape (\xHH in a script
// or a checked command): that is the way to send one on purpose.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace beamdraw::command {

// The device bytes its font has a glyph for.
constexpr bool fontShows(unsigned char byte) { return (byte >= 0x20 && byte <= 0x7E) || byte >= 0xA0; }

enum class Unshowable { Refuse, Replace };

// A text the rule refuses; what() names the first character the font cannot show, where
// it stands and what it is.
class UnshowableText : public std::invalid_argument {
public:
    UnshowableText(const std::string& what, std::size_t column) : std::invalid_argument(what), column_(column) {}
    std::size_t column() const { return column_; }

private:
    std::size_t column_;
};

struct DeviceText {
    std::string bytes;                   // as the device reads them
    std::optional<std::string> warning;  // with Replace: what was sent as '?'
};

// The device's bytes for a UTF-8 text. `column`: where the text starts in its line
// (1-based; columns count bytes), for the messages. Throws UnshowableText with Refuse.
DeviceText toDeviceText(std::string_view utf8, Unshowable policy, std::size_t column = 1);

}  // namespace beamdraw::command
