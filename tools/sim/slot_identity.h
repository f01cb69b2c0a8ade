// Which image the application slot holds, in terms a summary can stand behind. A debugger's
// `load` writes only the loadable bytes, not the build ID note (the link keeps it out of
// the image), so the bytes are matched against an ELF file: the one the run was started
// with, read again, since a rebuild writes it in place. Bytes no file is known for are named
// by a digest of the slot instead.
#pragma once

#include "flash_programmer.h"

#include "emu/loader/elf_image.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace beamdraw::sim {

// The slot as a new machine holds it with this image: its loadable bytes where they load,
// zero elsewhere.
std::vector<std::uint8_t> slotBytesOf(const emu::ElfImage& image);
// FNV-1a (64 bits) of the slot's bytes, as 16 hex digits.
std::string slotDigest(std::span<const std::uint8_t> slot);
// The ELF file at `candidate`, if it is what was flashed: the slot holds its loadable bytes
// where it has any, and every byte written lies among them. nullopt when it is not, or the
// file cannot be read as an image.
std::optional<emu::ElfImage> imageFlashed(const FlashedSlot& slot, const std::filesystem::path& candidate);

}  // namespace beamdraw::sim
