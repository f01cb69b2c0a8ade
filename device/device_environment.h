// What the host services need from the machine around them: the virtual clock and the
// clock controller. The simulator implements it on top of the emulator; tests use a fake.
#pragma once

#include <cstdint>

namespace beamdraw::device {

class DeviceEnvironment {
public:
    virtual ~DeviceEnvironment() = default;
    // Virtual time since the machine started.
    virtual std::uint64_t nowPicoseconds() = 0;
    // Charges the time a host service takes on the device.
    virtual void advancePicoseconds(std::uint64_t picoseconds) = 0;
    // Puts a new RCC CFGR value in force (a speed change); it must hold when the call returns.
    virtual void setClockConfiguration(std::uint32_t rccCfgr) = 0;
};

}  // namespace beamdraw::device
