#include "png_writer.h"

#include "display.h"

#include "common/input_file.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// A temporary file beside the target, removed unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target) {
        std::string pattern = target.string() + ".XXXXXX";
        descriptor_ = ::mkstemp(pattern.data());
        if (descriptor_ < 0) {
            throw PngError("cannot create a file beside '" + target.string() + "' (" + std::strerror(errno) +
                           "): make sure its folder exists and is writable");
        }
        path_ = pattern;
        ::fchmod(descriptor_, 0644);  // mkstemp makes it private; a picture is for anyone to read
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }

    void writeAll(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) fail("cannot write");
            done += static_cast<std::size_t>(wrote);
        }
        const int closed = ::close(descriptor_);
        descriptor_ = -1;
        if (closed != 0) fail("cannot finish");
    }

    void renameTo(const std::filesystem::path& target) {
        std::error_code ec;
        std::filesystem::rename(path_, target, ec);
        if (ec) {
            throw PngError("cannot put the picture in place as '" + target.string() + "' (" + ec.message() +
                           "): make sure the target is not a folder and its folder is writable");
        }
        path_.clear();
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw PngError(std::string(what) + " the picture file '" + path_.string() + "' (" + std::strerror(errno) +
                       "): check the free space of its folder");
    }

    int descriptor_ = -1;
    std::filesystem::path path_;
};

}  // namespace

PngWriter::PngWriter(unsigned scale, Speed speed) : scale_(scale), speed_(speed) {
    if (scale == 0 || scale > kMaxScale) {
        throw PngError("picture scale " + std::to_string(scale) + " is not possible: give a whole number from 1 to " +
                       std::to_string(kMaxScale));
    }
}

void PngWriter::write(const Display& display, const std::filesystem::path& target) const {
    if (target == "-") {
        const std::vector<std::uint8_t> png = encodePng(display, scale_, speed_);
        for (std::size_t done = 0; done < png.size();) {
            const ssize_t wrote = ::write(STDOUT_FILENO, png.data() + done, png.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0)
                throw PngError(std::string("cannot write the picture to standard output (") +
                               std::strerror(wrote < 0 ? errno : EIO) + ")");
            done += static_cast<std::size_t>(wrote);
        }
        return;
    }
    // Renaming over a device or FIFO (/dev/null as root) would replace it with a file.
    const auto kind = nonRegularKind(target);
    if (kind && !std::filesystem::is_directory(target))
        throw PngError("cannot write the picture to '" + target.string() + "': it is " + *kind +
                       ", not a regular file; give a file name");
    const std::vector<std::uint8_t> png = encodePng(display, scale_, speed_);
    TemporaryFile file(target);
    file.writeAll(png);
    file.renameTo(target);
}

}  // namespace beamdraw::device
