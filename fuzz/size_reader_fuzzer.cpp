// beamdraw-size's reader on any file's bytes: sections or an ImageReadError, never a
// crash, an uncaught exception or a leaked libelf handle.
#include "section_report.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        for (const auto& section : beamdraw::size::readSections(std::vector<char>(data, data + size), "fuzz.elf"))
            (void)section.unnamed();
    } catch (const beamdraw::size::ImageReadError&) {
    }
    return 0;
}
