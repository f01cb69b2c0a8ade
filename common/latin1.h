// The device reads every byte as a Latin-1 character; JSON and browsers speak UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace beamdraw {

std::string latin1ToUtf8(std::string_view latin1);
// The Latin-1 bytes of a UTF-8 text, or nothing when it is not UTF-8 or holds a character
// beyond U+00FF.
std::optional<std::string> utf8ToLatin1(std::string_view utf8);

}  // namespace beamdraw
