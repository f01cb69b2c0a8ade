// The preview written to its file: the one place the sender writes a picture, so the
// writer behind it can change without touching the rest.
#pragma once

#include "device/display.h"

#include <filesystem>
#include <stdexcept>

namespace beamdraw::send {

class PreviewError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each screen pixel a block of scale x scale. Throws PreviewError saying why.
void writePreview(const device::Display& screen, const std::filesystem::path& file, unsigned scale);

}  // namespace beamdraw::send
