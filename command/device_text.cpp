/*
 * Turns typed UTF-8 into one Latin-1 byte per character for the device. toDeviceText walks the
 * text with decodeOne, which reports a character and how many bytes it took; a code the font shows
 * is appended as its byte, and anything else is put into words by describe and then either thrown
 * or replaced by '?'. Nothing is shared between calls.
 */
#include "device_text.h"

#include <cstdio>
#include <vector>

namespace beamdraw::command {
namespace {

constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

// One character of UTF-8 at `at`: its code (kNotUtf8 for a byte that begins no valid
// sequence: overlong forms, surrogates and codes beyond U+10FFFF included) and its length.
std::pair<char32_t, std::size_t> decodeOne(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t code = 0, lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, lowest = 0x10000;
    } else {
        return {kNotUtf8, 1};
    }
    if (at + length > text.size()) return {kNotUtf8, 1};
    for (std::size_t i = 1; i < length; ++i) {
        // A broken sequence counts as one bad byte, not as its full length, so decoding resumes at
        // the next byte and a good character there is kept.
        if ((byte(at + i) & 0xC0) != 0x80) return {kNotUtf8, 1};
        // Each step shifts in six bits: C3 A9 starts as 3 and becomes 0xC0 | 0x29 = 0xE9.
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // The lead byte alone does not settle validity: E0 80 AF decodes to 0x2F, below the 0x800 that
    // three bytes must reach.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {kNotUtf8, 1};
    return {code, length};
}

std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// What the character is, in words that never put a control byte on a terminal.
std::string describe(std::string_view text, std::size_t at, std::size_t length, char32_t code, std::size_t column) {
    const std::string where = " at column " + std::to_string(column);
    if (code == kNotUtf8)
        return "byte 0x" + hex(static_cast<unsigned char>(text[at]), 2) + where +
               ", which is not UTF-8 (is the text in Latin-1? save it as UTF-8)";
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
        const char* name = code == 0 ? " (NUL)" : code == '\t' ? " (tab)" : code == '\n' ? " (line feed)"
                         : code == '\r' ? " (carriage return)" : code == 0x1B ? " (escape)" : code == 0x7F ? " (delete)" : "";
        return "the control character U+" + hex(code, 4) + name + where;
    }
    return "'" + std::string(text.substr(at, length)) + "' (U+" + hex(code, 4) + ")" + where;
}

}  // namespace

DeviceText toDeviceText(std::string_view utf8, Unshowable policy, std::size_t column) {
    DeviceText result;
    result.bytes.reserve(utf8.size());
    std::vector<std::string> replaced;
    std::size_t count = 0;
    for (std::size_t at = 0; at < utf8.size();) {
        const auto [code, length] = decodeOne(utf8, at);
        // The range test must come first: cast to a byte, the euro sign's 0x20AC would become
        // 0xAC, which has a glyph, and a wrong character would go out.
        if (code <= 0xFF && fontShows(static_cast<unsigned char>(code))) {
            result.bytes += static_cast<char>(code);
        } else {
            const std::string what = describe(utf8, at, length, code, column + at);
            if (policy == Unshowable::Refuse)
                throw UnshowableText(what + ": the device's font cannot show it (it has the printable Latin-1 "
                                            "characters only)",
                                     column + at);
            // Only the first three are described, while count covers them all; a fourth shows in
            // the warning as '; ...'.
            if (replaced.size() < 3) replaced.push_back(what);
            ++count;
            result.bytes += '?';
        }
        // Moves on by input bytes, so a character of several bytes gives one '?' but advances the
        // column by its length.
        at += length;
    }
    if (count > 0) {
        std::string warning = std::to_string(count) + (count == 1 ? " character" : " characters") +
                              " the device's font cannot show " + (count == 1 ? "is" : "are") + " sent as '?': ";
        for (std::size_t i = 0; i < replaced.size(); ++i) warning += (i ? "; " : "") + replaced[i];
        if (count > replaced.size()) warning += "; ...";
        result.warning = std::move(warning);
    }
    return result;
}

}  // namespace beamdraw::command
