/*
 * Turns a PNG into a 128 x 128 screen of five inks. Picture::load() checks the file and has libpng
 * decode it to RGBA; reduce() then has fit() average it down onto a white square in floating
 * point, picks an ink for each pixel with nearest(), and can pass the colour error on to pixels
 * not yet drawn. The picture's rows run from the top while the ink screen's y runs from the
 * bottom, and reduce() is where the two are turned over.
 */
#include "picture.h"

#include "common/input_file.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace beamdraw::send {
namespace {

// A 4096 x 4096 picture, the largest taken, fits in this even stored without compression.
constexpr std::size_t kMostPngBytes = 64u << 20;

// Channels are on the 0..255 scale but kept as floats, since dithering carries them outside it;
// the default is white, which is what fit() leaves around the picture.
struct Rgb {
    float r = 255, g = 255, b = 255;
};

// The order must match the Ink enumeration: nearest() casts an index into this table to an Ink,
// and reduce() goes back the other way.
constexpr std::array<Rgb, 5> kInkColours{{
    {255, 255, 255},  // White
    {0, 0, 0},        // Black
    {255, 0, 0},      // Red
    {0, 255, 0},      // Green
    {0, 0, 255},      // Blue
}};

// Nearest ink, by distance weighted for how bright each channel looks.
Ink nearest(const Rgb& c) {
    Ink best = Ink::White;
    float bestDistance = 1e30f;
    for (std::size_t i = 0; i < kInkColours.size(); ++i) {
        const Rgb& ink = kInkColours[i];
        const float dr = c.r - ink.r, dg = c.g - ink.g, db = c.b - ink.b;
        // Grey 127 goes to black, at 9 * 127 * 127 = 145161 against 9 * 128 * 128 = 147456 for
        // white; grey 128 goes to white.
        const float distance = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<Ink>(i);
        }
    }
    return best;
}

// The picture scaled into the screen: each screen pixel the area average of the part of
// the picture it covers, transparent parts over white. Outside the picture: white.
std::vector<Rgb> fit(const Picture& picture) {
    constexpr unsigned kSize = InkScreen::kSize;
    std::vector<Rgb> screen(kSize * kSize);
    const double scale = std::min(double(kSize) / picture.width, double(kSize) / picture.height);
    // A 4096 x 2048 picture has scale 1/32 and becomes 128 x 64 with top 32. The lower bound of 1
    // keeps a very thin picture, such as 4096 x 1, from rounding to nothing and dividing by zero
    // below.
    const unsigned width = std::clamp<unsigned>(static_cast<unsigned>(std::lround(picture.width * scale)), 1, kSize);
    const unsigned height = std::clamp<unsigned>(static_cast<unsigned>(std::lround(picture.height * scale)), 1, kSize);
    const unsigned left = (kSize - width) / 2, top = (kSize - height) / 2;
    const double sx = double(picture.width) / width, sy = double(picture.height) / height;
    for (unsigned row = 0; row < height; ++row) {
        const double y0 = row * sy, y1 = (row + 1) * sy;
        for (unsigned column = 0; column < width; ++column) {
            const double x0 = column * sx, x1 = (column + 1) * sx;
            double r = 0, g = 0, b = 0, area = 0;
            for (auto py = static_cast<unsigned>(y0); py < picture.height && py < y1; ++py) {
                const double hy = std::min<double>(py + 1, y1) - std::max<double>(py, y0);
                for (auto px = static_cast<unsigned>(x0); px < picture.width && px < x1; ++px) {
                    // The weight is the overlap of the source pixel with the screen pixel's box,
                    // so a pixel cut by the edge counts in part: at 1.5 source pixels to one, the
                    // first box takes pixel 0 whole and half of pixel 1.
                    const double w = hy * (std::min<double>(px + 1, x1) - std::max<double>(px, x0));
                    if (w <= 0) continue;
                    const std::uint8_t* p = &picture.rgba[(std::size_t(py) * picture.width + px) * 4];
                    const double alpha = p[3] / 255.0;
                    r += w * (p[0] * alpha + 255 * (1 - alpha));
                    g += w * (p[1] * alpha + 255 * (1 - alpha));
                    b += w * (p[2] * alpha + 255 * (1 - alpha));
                    area += w;
                }
            }
            if (area > 0)
                screen[(top + row) * kSize + left + column] = {float(r / area), float(g / area), float(b / area)};
        }
    }
    return screen;  // rows top to bottom
}

}  // namespace

Picture Picture::load(const std::filesystem::path& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "standard input" : path.string();
    std::vector<char> bytes;  // standard input's, read whole
    if (standardInput) {
        try {
            bytes = readStandardInput(kMostPngBytes);
        } catch (const InputFileError& e) {
            throw PictureError(std::string("cannot read the picture from standard input: ") + e.what());
        }
    } else {
        // A FIFO would block the read, a device never end it: only regular files are pictures.
        std::error_code error;
        // A missing file passes this test and fails at the open below, where it gets its own
        // message.
        const auto status = std::filesystem::status(path, error);
        if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
            throw PictureError(name + " is not a regular file (a folder, a device or a pipe): give a PNG picture");
    }
    const bool begun = standardInput ? png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())
                                     : png_image_begin_read_from_file(&image, path.c_str());
    if (!begun) {
        const std::string why = image.message;
        png_image_free(&image);
        std::error_code error;
        if (!standardInput && !std::filesystem::exists(path, error))
            throw PictureError(name + ": no such file: give a PNG picture");
        throw PictureError(name + " is not a PNG picture the sender can read (" + why + ")");
    }
    if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
        png_image_free(&image);
        throw PictureError(name + ": " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                           " pixels: give a picture of at most 4096 x 4096");
    }
    // Set before the buffer is sized, as PNG_IMAGE_SIZE works from the format: four bytes a pixel
    // here, so at most 64 MiB.
    image.format = PNG_FORMAT_RGBA;
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        const std::string why = image.message;
        png_image_free(&image);
        throw PictureError(name + " cannot be read to its end (" + why + ")");
    }
    return picture;
}

InkScreen reduce(const Picture& picture, bool dither) {
    constexpr unsigned kSize = InkScreen::kSize;
    std::vector<Rgb> screen = fit(picture);
    InkScreen inks;
    for (unsigned row = 0; row < kSize; ++row) {
        for (unsigned x = 0; x < kSize; ++x) {
            Rgb& c = screen[row * kSize + x];
            const Ink ink = nearest(c);
            inks.set(x, kSize - 1 - row, ink);  // row 0 is the top: y 127
            if (!dither) continue;
            const Rgb& chosen = kInkColours[static_cast<std::size_t>(ink)];
            // White chosen for grey 128 leaves an error of -127, and the pixel to the right gets
            // 7/16 of it: 128 - 55.6 = 72.4, which then goes to black.
            const float er = c.r - chosen.r, eg = c.g - chosen.g, eb = c.b - chosen.b;
            auto spread = [&](int dx, int dy, float share) {
                const int nx = int(x) + dx, ny = int(row) + dy;
                // Shares that fall off the sides or the bottom are dropped; no dy is negative, so
                // the top needs no test.
                if (nx < 0 || nx >= int(kSize) || ny >= int(kSize)) return;
                Rgb& n = screen[std::size_t(ny) * kSize + std::size_t(nx)];
                // The limits keep error that the inks cannot settle from piling up without end.
                n.r = std::clamp(n.r + er * share, -128.0f, 383.0f);
                n.g = std::clamp(n.g + eg * share, -128.0f, 383.0f);
                n.b = std::clamp(n.b + eb * share, -128.0f, 383.0f);
            };
            spread(1, 0, 7.0f / 16);
            spread(-1, 1, 3.0f / 16);
            spread(0, 1, 5.0f / 16);
            spread(1, 1, 1.0f / 16);
        }
    }
    return inks;
}

}  // namespace beamdraw::send
