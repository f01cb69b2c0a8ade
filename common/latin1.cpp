/*
 * Converts text between Latin-1 and UTF-8 one character at a time; ASCII bytes pass through
 * unchanged in both directions. Decoding can fail and then returns nothing instead of a partial
 * text, while encoding accepts any byte.
 */
#include "latin1.h"

namespace beamdraw {

std::optional<std::string> utf8ToLatin1(std::string_view utf8) {
    std::string latin1;
    latin1.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            latin1 += static_cast<char>(lead);
            continue;
        }
        // Only U+0080..U+00FF fit: two bytes, lead 0xC2 or 0xC3.
        if ((lead != 0xC2 && lead != 0xC3) || i + 1 >= utf8.size()) return std::nullopt;
        const auto next = static_cast<unsigned char>(utf8[++i]);
        // A continuation byte has the form 10xxxxxx.
        if ((next & 0xC0) != 0x80) return std::nullopt;
        // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
        latin1 += static_cast<char>(((lead & 0x1F) << 6) | (next & 0x3F));
    }
    return latin1;
}

std::string latin1ToUtf8(std::string_view latin1) {
    std::string utf8;
    utf8.reserve(latin1.size());
    for (const char byte : latin1) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x80) {
            utf8 += byte;
        } else {
            // The top two bits go into the lead, the low six into the second byte: E9 becomes C3
            // A9.
            utf8 += static_cast<char>(0xC0 | (code >> 6));
            utf8 += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return utf8;
}

}  // namespace beamdraw
