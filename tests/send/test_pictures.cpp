/*
 * Paints images from a function of the pixel coordinates, stores them as PNG through libpng, and
 * reads picture files back through decodePicture. scene and gradient fit writePicture's `at`
 * directly, and the calls share no state, so their order is free.
 */
#include "test_pictures.h"

#include "picture/decode.h"

#include <png.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace beamdraw::send::test {

void writePicture(const std::filesystem::path& path, unsigned width, unsigned height,
                  const std::function<Rgba(unsigned, unsigned)>& at) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const Rgba c = at(x, y);
            for (int i = 0; i < 4; ++i) pixels[(std::size_t(y) * width + x) * 4 + i] = c[i];
        }
    // libpng's simplified API needs a zeroed struct with its version set before the write.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    // Stride 0 means rows packed without padding, as the loop above fills them.
    if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr))
        throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path testPicture(const std::string& name) { return std::filesystem::path(BEAMDRAW_TEST_PICTURES) / name; }

Picture loadPicture(const std::filesystem::path& path) { return decodePicture(readPictureBytes(path), path.string()); }

// The first match wins, so earlier shapes cover later ones: (100, 100) lies on the diagonal but
// comes out black, because the house is tested first and 25 + 25 is even.
Rgba scene(unsigned x, unsigned y) {
    const Rgba white{255, 255, 255, 255}, black{0, 0, 0, 255}, red{230, 20, 10, 255}, green{10, 200, 40, 255},
               blue{20, 30, 220, 255};
    const double sunX = 200, sunY = 40, r = 25;
    if ((x - sunX) * (x - sunX) + (y - sunY) * (y - sunY) < r * r) return red;         // sun
    if (y > 150) return green;                                                          // meadow
    if (x > 40 && x < 120 && y > 90 && y <= 150) return (x / 4 + y / 4) % 2 ? blue : black;  // a checked house
    if (x + y > 160 && x + y < 166 && y < 90) return black;                             // a roof line
    if (y == 20 && x % 7 == 0) return blue;                                             // dots in the sky
    if (x == y) return red;                                                             // a diagonal
    return white;
}

// x and y must stay below 128: at x = 127 red is down to 1 and blue up to 254, and beyond that the
// casts wrap. The bottom left pixel is (255, 102, 127).
Rgba gradient(unsigned x, unsigned y) {
    const auto red = static_cast<std::uint8_t>(255 - 2 * x);
    const auto blue = static_cast<std::uint8_t>(2 * x);
    const double light = y / 127.0;
    return {static_cast<std::uint8_t>(red + (255 - red) * light * 0.5), static_cast<std::uint8_t>(255 * light * 0.4),
            static_cast<std::uint8_t>(blue + (255 - blue) * light * 0.5), 255};
}

}  // namespace beamdraw::send::test
