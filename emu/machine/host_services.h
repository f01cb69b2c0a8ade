// The boundary between the emulated CPU and the host operating system's stand-in.
//
// Every slot of the host service table points at a stub that the machine intercepts;
// the machine then hands the call to a HostServices implementation (a device model
// or a test double). Implementations never see the CPU engine: they read and write
// guest memory through GuestMemory only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw::emu {

// Arguments r0..r3 and the fifth argument read from [sp] at the moment of the call.
struct ServiceCall {
    unsigned slot = 0;
    std::array<std::uint32_t, 5> args{};
};

// A host access to guest memory outside what is mapped (or, for writes, outside RAM).
class GuestMemoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Guest memory as the host sees it: reads and writes bypass the firmware's write guard
// (the host owns the machine), but an address outside mapped memory throws GuestMemoryError.
class GuestMemory {
public:
    virtual ~GuestMemory() = default;
    virtual std::vector<std::uint8_t> read(std::uint32_t address, std::size_t length) const = 0;
    // Reads a NUL-terminated text of at most max_length characters (the NUL not included).
    virtual std::string readCString(std::uint32_t address, std::size_t max_length) const = 0;
    virtual void write32(std::uint32_t address, std::uint32_t value) = 0;
    // Places constant bytes in the host's own read-only area and returns their address;
    // the same bytes placed twice share one address.
    virtual std::uint32_t placeHostConstant(std::span<const std::uint8_t> bytes) = 0;
};

// What the host does when the firmware calls one of its services.
class HostServices {
public:
    virtual ~HostServices() = default;
    // Returns the service's u32 result (written to r0). Throwing stops the run: the
    // machine reports the exception as the run's failure after the CPU has stopped.
    virtual std::uint32_t call(const ServiceCall& call, GuestMemory& memory) = 0;
};

}  // namespace beamdraw::emu
