#include "png_writer.h"

#include "display.h"

#include "common/output_file.h"

#include <png.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace beamdraw::device {
namespace {

// Collects libpng's output in memory; an error ends the encoding through longjmp.
struct PngSink {
    std::vector<std::uint8_t> bytes;
    std::string error;
};

void appendToSink(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + length);
}

void noteError(png_structp png, png_const_charp message) {
    static_cast<PngSink*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

// The picture row by row: each screen row is widened once and handed to libpng `scale`
// times, so no picture-sized buffer is made (a 4096 x 4096 picture would need 50 MB).
// Fast: zlib's fastest level, and the "up" filter, which turns each repeated row into
// zeros that cost nothing to compress.
std::vector<std::uint8_t> encodePng(const Display& display, unsigned scale, PngWriter::Speed speed) {
    PngSink sink;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, noteError, ignoreWarning);
    if (png == nullptr) throw PngError("libpng cannot encode the screen: out of memory");
    png_infop info = png_create_info_struct(png);
    const std::size_t width = std::size_t{Display::kWidth} * scale;
    std::vector<std::uint8_t> line(width * 3);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw PngError("libpng cannot encode the screen: " + (sink.error.empty() ? "out of memory" : sink.error));
    }
    png_set_write_fn(png, &sink, appendToSink, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(width), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (speed == PngWriter::Speed::Fast) {
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    }
    png_write_info(png, info);
    for (unsigned row = 0; row < Display::kHeight; ++row) {
        const auto pixels = display.framebufferRow(row);
        for (unsigned column = 0; column < Display::kWidth; ++column) {
            const auto colour = toRgb888(pixels[column]);
            for (unsigned copy = 0; copy < scale; ++copy)
                std::memcpy(&line[(std::size_t{column} * scale + copy) * 3], colour.data(), 3);
        }
        for (unsigned copy = 0; copy < scale; ++copy) png_write_row(png, line.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(sink.bytes);
}

}  // namespace

PngWriter::PngWriter(unsigned scale, Speed speed) : scale_(scale), speed_(speed) {
    if (scale == 0 || scale > kMaxScale) {
        throw PngError("picture scale " + std::to_string(scale) + " is not possible: give a whole number from 1 to " +
                       std::to_string(kMaxScale));
    }
}

void PngWriter::write(const Display& display, const std::filesystem::path& target,
                      const ProtectedFiles* guard) const {
    if (target == "-") {
        // Through the program's own standard output stream, not around it: a program that
        // waits on its reader and on a stop signal together there (the simulator) is not held
        // by a reader that stops reading.
        const std::vector<std::uint8_t> png = encodePng(display, scale_, speed_);
        errno = 0;
        std::cout.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        std::cout.flush();
        if (!std::cout) {
            const int error = errno;
            std::cout.clear();
            throw PngError("cannot write the picture to standard output (" +
                           std::string(error != 0 ? std::strerror(error) : "its reader took no more") + ")");
        }
        return;
    }
    try {
        OutputFile file(target, guard);  // a refused target is refused before the encoding
        const std::vector<std::uint8_t> png = encodePng(display, scale_, speed_);
        file.write(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
        file.commit();
    } catch (const OutputError& error) {
        throw PngError("cannot write the picture '" + target.string() + "': " + error.what());
    }
}

}  // namespace beamdraw::device
