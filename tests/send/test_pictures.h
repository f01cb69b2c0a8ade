// Pictures for the sender's tests, drawn in code and written as PNG files: shapes in the
// device's inks, and a colour gradient that only dithering can show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <array>

#include "picture.h"

namespace beamdraw::send::test {

using Rgba = std::array<std::uint8_t, 4>;

// Writes a width x height RGBA picture; `at(x, y)` gives each pixel, row 0 the top.
void writePicture(const std::filesystem::path& path, unsigned width, unsigned height,
                  const std::function<Rgba(unsigned x, unsigned y)>& at);

// A picture of tests/send/pictures (photo.jpg, gradient.png, logo.webp, drawing.gif,
// screenshot.bmp), and any picture file read as the sender reads it.
std::filesystem::path testPicture(const std::string& name);
Picture loadPicture(const std::filesystem::path& path);

// A landscape of filled shapes, lines and dots in black, red, green and blue, 256 x 200.
Rgba scene(unsigned x, unsigned y);
// Red to blue across, dark to light down, 128 x 128.
Rgba gradient(unsigned x, unsigned y);

}  // namespace beamdraw::send::test
