/*
 * Matches slot contents with ELF files byte by byte, without consulting a build ID. slotBytesOf()
 * lays an image out as a full slot, slotDigest() condenses such bytes to a name, and
 * imageFlashed() tests a candidate in both directions: the file's bytes against the slot, then the
 * written ranges against the file. Offsets are load addresses less map::kSlot.base.
 */
#include "slot_identity.h"

#include "emu/memory/memory_map.h"

#include <algorithm>
#include <cstdio>

namespace beamdraw::sim {
namespace {

namespace map = emu::memory_map;

}  // namespace

std::vector<std::uint8_t> slotBytesOf(const emu::ElfImage& image) {
    std::vector<std::uint8_t> slot(map::kSlot.size, 0);
    // The loader has checked that every loadable byte lies in the slot.
    for (const emu::Segment& segment : image.segments())
        std::copy(segment.bytes.begin(), segment.bytes.end(), slot.begin() + (segment.physicalAddress - map::kSlot.base));
    return slot;
}

std::string slotDigest(std::span<const std::uint8_t> slot) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint8_t byte : slot) hash = (hash ^ byte) * 0x100000001b3ull;
    // Room for 16 digits and the terminating zero; the padding in the format keeps a small hash at
    // 16 digits too.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::optional<emu::ElfImage> imageFlashed(const FlashedSlot& slot, const std::filesystem::path& candidate) {
    std::optional<emu::ElfImage> image;
    try {
        image = emu::ElfImage::load(candidate);
    } catch (const emu::ImageError&) {
        return std::nullopt;  // gone, or half written: it cannot stand for the bytes
    }
    std::vector<bool> covered(map::kSlot.size, false);
    for (const emu::Segment& segment : image->segments()) {
        const std::size_t offset = segment.physicalAddress - map::kSlot.base;
        if (!std::equal(segment.bytes.begin(), segment.bytes.end(), slot.bytes.begin() + offset)) return std::nullopt;
        std::fill_n(covered.begin() + offset, segment.bytes.size(), true);
    }
    // A range written outside the file's segments means that something else was loaded as well,
    // even where all of the file's own bytes match.
    for (const map::Range& range : slot.written)
        if (!std::all_of(covered.begin() + (range.base - map::kSlot.base),
                         covered.begin() + (range.base - map::kSlot.base + range.size), [](bool b) { return b; }))
            return std::nullopt;
    return image;
}

}  // namespace beamdraw::sim
