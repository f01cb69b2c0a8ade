/*
 * Writes a display as a PNG, turning the writer's PngError into PreviewError so callers depend on
 * that alone.
 */
#include "preview_file.h"

#include "device/png_writer.h"

namespace beamdraw::send {

void writePreview(const device::Display& screen, const std::filesystem::path& file, unsigned scale) {
    try {
        device::PngWriter(scale).write(screen, file);
    } catch (const device::PngError& e) {
        throw PreviewError(e.what());
    }
}

}  // namespace beamdraw::send
