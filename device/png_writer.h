// Writes the screen as a PNG picture (8-bit RGB), each device pixel a block of
// scale x scale picture pixels, through the kit's one writer of files
// (common/output_file.h): whole or not at all, and never over a link, a device or a
// protected file.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace beamdraw {
class ProtectedFiles;
}

namespace beamdraw::device {

class Display;

// A picture that could not be written; the message says why and what to do.
class PngError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PngWriter {
public:
    static constexpr unsigned kMaxScale = 32;

    // Small: the smallest file zlib makes at its default level. Fast: a few times quicker for
    // a somewhat larger file, for pictures written while the device runs.
    enum class Speed { Small, Fast };

    // Throws PngError unless 1 <= scale <= kMaxScale.
    explicit PngWriter(unsigned scale = 1, Speed speed = Speed::Small);

    unsigned scale() const { return scale_; }
    // Throws PngError; on failure the target is left as it was. `guard`: the files the
    // picture must not replace (the run's inputs and other outputs). "-" is standard output.
    void write(const Display& display, const std::filesystem::path& target,
               const ProtectedFiles* guard = nullptr) const;

private:
    unsigned scale_;
    Speed speed_;
};

}  // namespace beamdraw::device
