// Which RAM the image may write: its own data (.data and .bss, _sdata.._ebss) and the host's
// stack it runs on. Anything else in RAM belongs to TaveloOS; the reserved stack area the
// image's link description keeps behind .bss is not written either, since the image runs on
// the host's stack.
#pragma once

#include "emu/loader/elf_image.h"
#include "emu/memory/memory_map.h"

#include <cstdint>
#include <string>

namespace beamdraw::emu {

class WriteGuard {
public:
    // From the symbols _sdata and _ebss, or else from the loadable segments placed in RAM.
    explicit WriteGuard(const ElfImage& image);

    bool allows(std::uint64_t address, std::uint64_t size) const {
        return imageData_.contains(address, size) || memory_map::kHostStack.contains(address, size);
    }
    const memory_map::Range& imageData() const { return imageData_; }
    // "image data 0x20000000..0x2000047F, host stack 0x20004800..0x20004FFF"
    std::string describe() const;

private:
    memory_map::Range imageData_;
};

}  // namespace beamdraw::emu
