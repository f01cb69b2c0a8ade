// Text from a file or from the image, made safe to print on a terminal: bytes outside
// printable ASCII (control characters, escape sequences, broken UTF-8) are shown as \xHH.
#pragma once

#include <string>
#include <string_view>

namespace beamdraw {

std::string printable(std::string_view text);  // ESC then "[2J" shows as \x1B[2J

}  // namespace beamdraw
