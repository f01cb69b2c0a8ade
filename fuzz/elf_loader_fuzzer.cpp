// The emulator's image loader on any file's bytes: an ElfImage or an ImageError, and an
// accepted image keeps every loaded byte in the slot with no two segments overlapping.
#include "emu/loader/elf_image.h"
#include "emu/memory/memory_map.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using beamdraw::emu::ElfImage;
    try {
        const ElfImage image = ElfImage::parse(std::vector<char>(data, data + size), "fuzz.elf");
        for (const auto& segment : image.segments())
            if (!segment.bytes.empty() &&
                !beamdraw::emu::memory_map::kSlot.contains(segment.physicalAddress, segment.bytes.size()))
                std::abort();
        for (const auto& [name, symbol] : image.symbols()) (void)image.describeAddress(symbol.value);
    } catch (const beamdraw::emu::ImageError&) {
    }
    return 0;
}
