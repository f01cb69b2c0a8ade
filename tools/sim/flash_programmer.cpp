/*
 * Gathers erases and writes in a private copy of the slot and hands it over in one piece. The
 * first erase() takes the copy, write() fills it, and finish() moves it out and resets the state.
 * An empty slot_ is the sign that no programming is under way.
 */
#include "flash_programmer.h"

#include <algorithm>

namespace beamdraw::sim {
namespace {

namespace map = emu::memory_map;

constexpr std::uint8_t kErased = 0xFF;

}  // namespace

bool FlashProgrammer::erase(std::uint32_t address, std::uint32_t length, std::span<const std::uint8_t> current) {
    if (length == 0 || !map::kSlot.contains(address, length)) return false;
    const std::uint32_t offset = address - map::kSlot.base;
    if (offset % kBlockSize != 0 || length % kBlockSize != 0) return false;
    // Only the first erase copies current; later ones ignore it, so they keep what has been
    // programmed since.
    if (slot_.empty()) {
        if (current.size() != map::kSlot.size) return false;
        slot_.assign(current.begin(), current.end());
        erased_.assign(map::kSlot.size / kBlockSize, false);
        written_.assign(map::kSlot.size, false);
    }
    std::fill_n(slot_.begin() + offset, length, kErased);
    std::fill_n(written_.begin() + offset, length, false);
    // Offset 0x400 with length 0x800 marks blocks 1 and 2.
    for (std::uint32_t block = offset / kBlockSize; block < (offset + length) / kBlockSize; ++block) erased_[block] = true;
    return true;
}

bool FlashProgrammer::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (slot_.empty() || bytes.empty() || !map::kSlot.contains(address, bytes.size())) return false;
    const std::uint32_t offset = address - map::kSlot.base;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!erased_[(offset + i) / kBlockSize] || written_[offset + i]) return false;
    std::copy(bytes.begin(), bytes.end(), slot_.begin() + offset);
    std::fill_n(written_.begin() + offset, bytes.size(), true);
    return true;
}

std::optional<FlashedSlot> FlashProgrammer::finish() {
    if (slot_.empty()) return std::nullopt;
    FlashedSlot done;
    // Each pass takes one run of written bytes: offsets 0 to 3 and 8 to 9 give the ranges {base,
    // 4} and {base + 8, 2}.
    for (std::uint32_t i = 0; i < written_.size();) {
        if (!written_[i]) {
            ++i;
            continue;
        }
        std::uint32_t end = i;
        while (end < written_.size() && written_[end]) ++end;
        done.written.push_back({map::kSlot.base + i, end - i});
        i = end;
    }
    done.bytes = std::move(slot_);
    // A moved-from vector need not be empty, and the other methods test slot_.empty(), hence the
    // explicit clear.
    slot_.clear();
    erased_.clear();
    written_.clear();
    return done;
}

}  // namespace beamdraw::sim
