/*
 * Holds the failure side of register access: the inline read() and write() come here only once an
 * access does not fit, and refuse() turns the reason into one exception message.
 */
#include "emu/peripherals/peripheral.h"

#include "emu/machine/hex.h"

namespace beamdraw::emu {

std::string_view Peripheral::registerName(std::uint32_t offset) const {
    if (offset / 4 >= names_.size()) refuse(offset, "there is no register at this offset");
    return names_[offset / 4];
}

void Peripheral::refuse(std::uint32_t offset, const std::string& why) const {
    throw RegisterAccessError(std::string(name()) + " offset " + hexShort(offset) + ": " + why);
}

void Peripheral::refuseAccess(std::uint32_t offset, unsigned size, bool write) const {
    const std::string access = "a " + std::to_string(size) + "-byte " + (write ? "write" : "read");
    // Size is tested before alignment because offset % size would divide by zero for size 0.
    if (size != 1 && size != 2 && size != 4) refuse(offset, access + " is not a register access (1, 2 or 4 bytes)");
    if (offset % size != 0) refuse(offset, access + " must be aligned");
    // Throws for an offset past the last register, the one cause left after the two checks above.
    registerName(offset);
    refuse(offset, access + " is refused");
}

}  // namespace beamdraw::emu
