// A picture as read, and the screen as the inks the device can draw: black, red, green
// and blue on its white (what ClearLCD leaves). The stages between them are in picture/.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace beamdraw::send {

class PictureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Ink : std::uint8_t { White, Black, Red, Green, Blue };

// 8-bit sRGB and straight alpha, rows top to bottom.
struct Picture {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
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

}  // namespace beamdraw::send
