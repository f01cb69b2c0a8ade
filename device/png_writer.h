// Writes the screen as a PNG picture (8-bit RGB), each device pixel a block of
// scale x scale picture pixels. The file appears whole or not at all: the picture is
// written to a temporary file beside it and renamed over the target.
#pragma once

#include <filesystem>
#include <stdexcept>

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

    // Throws PngError unless 1 <= scale <= kMaxScale.
    explicit PngWriter(unsigned scale = 1);

    unsigned scale() const { return scale_; }
    // Throws PngError; on failure the target is left as it was.
    void write(const Display& display, const std::filesystem::path& target) const;

private:
    unsigned scale_;
};

}  // namespace beamdraw::device
