// A picture made ready for the device: read from a PNG file, scaled to fit the 128 x 128
// screen (aspect kept, centred, the rest white) and reduced to the inks the device can
// draw, black, red, green and blue, on its white screen: each pixel the nearest ink, or
// with dithering Floyd-Steinberg error diffusion over the five.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace beamdraw::send {

class PictureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Ink : std::uint8_t { White, Black, Red, Green, Blue };

// 8-bit RGBA, rows top to bottom.
struct Picture {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> rgba;

    // Throws PictureError for a file that is missing or no PNG. "-" is standard input.
    static Picture load(const std::filesystem::path& path);
};

// The screen as inks, indexed by device coordinates: (0, 0) the bottom-left pixel.
class InkScreen {
public:
    static constexpr unsigned kSize = 128;

    Ink at(unsigned x, unsigned y) const { return inks_[y * kSize + x]; }
    void set(unsigned x, unsigned y, Ink ink) { inks_[y * kSize + x] = ink; }
    bool operator==(const InkScreen&) const = default;

private:
    std::array<Ink, kSize * kSize> inks_{};
};

InkScreen reduce(const Picture& picture, bool dither);

}  // namespace beamdraw::send
