// The port's bit rate through the kernel's arbitrary-rate interface (termios2, BOTHER):
// 76800 baud has no standard rate constant. Kept apart because the kernel's termios2
// header cannot be included beside the C library's <termios.h>.
#pragma once

#include <cstdint>

namespace beamdraw::send {

struct RateResult {
    bool set = false;              // the port took the request
    int error = 0;                 // errno when it did not
    std::uint32_t readBack = 0;    // the output rate the port reports afterwards
    std::uint32_t readBackIn = 0;  // and the input rate
};

// Sets input and output rate of the open terminal fd, then reads both back.
RateResult setArbitraryRate(int fd, std::uint32_t baud);
// The rates in force now (0, 0 when they cannot be read).
RateResult readRate(int fd);

}  // namespace beamdraw::send

namespace beamdraw::send {

// A terminal's settings as the kernel holds them (rates included, also a rate that has no
// constant), to be put back exactly as they were.
class SavedSettings {
public:
    // False (errno set) if the fd's settings cannot be read.
    bool save(int fd);
    bool restore(int fd) const;

private:
    unsigned char raw_[64] = {};
    bool saved_ = false;
};

}  // namespace beamdraw::send
