/*
 * Reduces 1-, 2- and 4-byte accesses to operations on whole 32-bit registers. checkAccess()
 * validates first and yields the bit shift of the accessed bytes, so a model's readRegister() and
 * writeRegister() see only word-aligned offsets of registers it names.
 */
#include "emu/peripheral.h"

#include "emu/hex.h"

namespace beamdraw::emu {
namespace {

// Four bytes are a case apart because shifting a 32-bit value by 32 is undefined.
std::uint32_t laneMask(unsigned size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

}  // namespace

std::uint32_t Peripheral::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t shift = checkAccess(offset, size, false);
    return (readRegister(offset & ~3u) >> shift) & laneMask(size);
}

void Peripheral::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t shift = checkAccess(offset, size, true);
    const std::uint32_t mask = laneMask(size);
    // Writing 0xABCD as two bytes at offset 6 reaches register 4 as value 0xABCD0000 with mask
    // 0xFFFF0000.
    writeRegister(offset & ~3u, (value & mask) << shift, mask << shift);
}

std::string_view Peripheral::registerName(std::uint32_t offset) const {
    const auto names = registerNames();
    if (offset / 4 >= names.size()) refuse(offset, "there is no register at this offset");
    return names[offset / 4];
}

void Peripheral::refuse(std::uint32_t offset, const std::string& why) const {
    throw RegisterAccessError(std::string(name()) + " offset " + hexShort(offset) + ": " + why);
}

std::uint32_t Peripheral::checkAccess(std::uint32_t offset, unsigned size, bool write) const {
    // Comes before the alignment test, which divides by size.
    if (size != 1 && size != 2 && size != 4)
        refuse(offset, "a " + std::to_string(size) + "-byte " + (write ? "write" : "read") +
                           " is not a register access (1, 2 or 4 bytes)");
    if (offset % size != 0)
        refuse(offset, "a " + std::to_string(size) + "-byte " + (write ? "write" : "read") + " must be aligned");
    // Called only for its exception when no register lies there.
    registerName(offset);
    return (offset & 3u) * 8;
}

}  // namespace beamdraw::emu
