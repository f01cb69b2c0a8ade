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

std::vector<std::uint8_t> scaledRgb(const Display& display, unsigned scale) {
    const std::size_t width = std::size_t{Display::kWidth} * scale;
    std::vector<std::uint8_t> rgb;
    rgb.reserve(width * Display::kHeight * scale * 3);
    std::vector<std::uint8_t> line(width * 3);
    for (unsigned row = 0; row < Display::kHeight; ++row) {
        const auto pixels = display.framebufferRow(row);
        for (unsigned column = 0; column < Display::kWidth; ++column) {
            const auto colour = toRgb888(pixels[column]);
            for (unsigned copy = 0; copy < scale; ++copy) {
                std::memcpy(&line[(std::size_t{column} * scale + copy) * 3], colour.data(), 3);
            }
        }
        for (unsigned copy = 0; copy < scale; ++copy) rgb.insert(rgb.end(), line.begin(), line.end());
    }
    return rgb;
}

std::vector<std::uint8_t> encodePng(const std::vector<std::uint8_t>& rgb, unsigned side) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = side;
    image.height = side;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
        throw PngError(std::string("libpng cannot encode the screen: ") + image.message);
    }
    std::vector<std::uint8_t> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 0, nullptr)) {
        throw PngError(std::string("libpng cannot encode the screen: ") + image.message);
    }
    png.resize(size);
    return png;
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

PngWriter::PngWriter(unsigned scale) : scale_(scale) {
    if (scale == 0 || scale > kMaxScale) {
        throw PngError("picture scale " + std::to_string(scale) + " is not possible: give a whole number from 1 to " +
                       std::to_string(kMaxScale));
    }
}

void PngWriter::write(const Display& display, const std::filesystem::path& target) const {
    // Renaming over a device or FIFO (/dev/null as root) would replace it with a file.
    const auto kind = nonRegularKind(target);
    if (kind && !std::filesystem::is_directory(target))
        throw PngError("cannot write the picture to '" + target.string() + "': it is " + *kind +
                       ", not a regular file; give a file name");
    const std::vector<std::uint8_t> png = encodePng(scaledRgb(display, scale_), Display::kWidth * scale_);
    TemporaryFile file(target);
    file.writeAll(png);
    file.renameTo(target);
}

}  // namespace beamdraw::device
