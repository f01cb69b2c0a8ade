/*
 * Works out once, at construction, which part of RAM holds the image's own data; allows() then
 * tests writes against that range and the host stack. The symbols decide if both exist and are in
 * order, otherwise the segments do, and the result is clipped to RAM.
 */
#include "emu/memory/write_guard.h"

#include "emu/machine/hex.h"

#include <algorithm>

namespace beamdraw::emu {

namespace map = memory_map;

WriteGuard::WriteGuard(const ElfImage& image) {
    const auto start = image.symbol("_sdata");
    const auto end = image.symbol("_ebss");
    std::uint64_t first = 0, last = 0;
    if (start && end && start->value <= end->value) {
        first = start->value;
        last = end->value;
    } else {
        // Starts as an inverted range, so the first RAM segment sets both ends. With none, the
        // clamps below make it empty at the end of RAM.
        first = map::kRam.end();
        for (const auto& segment : image.segments()) {
            if (!map::kRam.contains(segment.virtualAddress) || segment.memorySize == 0) continue;
            first = std::min<std::uint64_t>(first, segment.virtualAddress);
            last = std::max<std::uint64_t>(last, std::uint64_t{segment.virtualAddress} + segment.memorySize);
        }
    }
    // Only RAM can be written at all; keep the range inside it.
    first = std::clamp<std::uint64_t>(first, map::kRam.base, map::kRam.end());
    // Using the clamped first as lower bound keeps the size from going negative.
    last = std::clamp<std::uint64_t>(last, first, map::kRam.end());
    imageData_ = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last - first)};
}

std::string WriteGuard::describe() const {
    // An empty range has no last byte, so end() - 1 would mislead.
    const std::string data = imageData_.size == 0 ? "image data: none"
                                                  : "image data " + hex32(imageData_.base) + ".." +
                                                        hex32(imageData_.end() - 1);
    return data + ", host stack " + hex32(map::kHostStack.base) + ".." + hex32(map::kHostStack.end() - 1);
}

}  // namespace beamdraw::emu
