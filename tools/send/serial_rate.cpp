/*
 * Reads and sets a terminal's bit rates with the kernel's termios2 ioctls, and keeps a byte copy
 * of its settings for later. A rate is set by changing only the rate fields of the settings in
 * force, then reading both rates back. restore() writes something only after a successful save().
 */
#include "serial_rate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace beamdraw::send {

RateResult readRate(int fd) {
    RateResult result;
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0) {
        result.error = errno;
        return result;
    }
    result.readBack = settings.c_ospeed;
    result.readBackIn = settings.c_ispeed;
    return result;
}

RateResult setArbitraryRate(int fd, std::uint32_t baud) {
    RateResult result;
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0) {
        result.error = errno;
        return result;
    }
    // The old rate codes go first, output and input: bits left of a constant would mix with
    // BOTHER, which makes the kernel take c_ospeed and c_ispeed.
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ospeed = baud;
    settings.c_ispeed = baud;
    if (::ioctl(fd, TCSETS2, &settings) != 0) {
        result.error = errno;
        return result;
    }
    result.set = true;
    const RateResult now = readRate(fd);
    result.readBack = now.readBack;
    result.readBackIn = now.readBackIn;
    result.error = now.error;
    return result;
}

}  // namespace beamdraw::send

namespace beamdraw::send {

// The header's raw_ has 64 bytes, as it cannot name termios2; save() copies the whole struct into
// it.
static_assert(sizeof(struct termios2) <= 64);

bool SavedSettings::save(int fd) {
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0) return false;
    __builtin_memcpy(raw_, &settings, sizeof settings);
    saved_ = true;
    return true;
}

bool SavedSettings::restore(int fd) const {
    if (!saved_) return true;
    struct termios2 settings {};
    __builtin_memcpy(&settings, raw_, sizeof settings);
    return ::ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace beamdraw::send
