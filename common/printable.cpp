/*
 * Escapes text byte by byte, going through unsigned char so that bytes from 0x80 up index kHex
 * correctly.
 */
#include "common/printable.h"

namespace beamdraw {

std::string printable(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Doubled, so a literal "\x1B" in the text differs from an escaped byte.
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xf];
        }
    }
    return shown;
}

}  // namespace beamdraw
