// The device's time and clock as the host services see them, on top of the emulator: the
// machine's virtual clock, and RCC CFGR written by the host.
//
// A requested clock set-up takes effect at once, or, with a speed delay, that much later
// (a host whose oscillator switch lags its answer). The host can also change the speed by
// itself at given moments. Pending changes are put in force whenever the host has the
// processor: at each host service call and between the application's calls.
#pragma once

#include "device/device_environment.h"

#include <cstdint>
#include <functional>
#include <map>

namespace beamdraw::emu {
class Machine;
}

namespace beamdraw::sim {

class MachineEnvironment : public device::DeviceEnvironment {
public:
    // The machine is made after the host that needs this environment: bind it before the
    // first call into the image.
    void bind(emu::Machine& machine) { machine_ = &machine; }
    void setSpeedDelay(std::uint64_t picoseconds) { speedDelay_ = picoseconds; }
    // The host puts this CFGR in force by itself once the clock reaches atPicoseconds.
    void scheduleClock(std::uint64_t atPicoseconds, std::uint32_t rccCfgr);
    // Puts in force every pending clock set-up whose time has come.
    void applyDue();

    // Told before a host service's time is charged, with the device's time now and when the
    // service will be done: a simulator held to the wall clock waits there, and takes what
    // arrived meanwhile while the device is still inside the service.
    void onServiceTime(std::function<void(std::uint64_t from, std::uint64_t to)> hold) { hold_ = std::move(hold); }

    // When the next scheduled clock set-up comes into force (~0: none is).
    std::uint64_t nextChangeAt() const { return pending_.empty() ? ~std::uint64_t{0} : pending_.begin()->first; }

    // Time charged by the host services so far.
    std::uint64_t serviceTime() const { return serviceTime_; }

    std::uint64_t nowPicoseconds() override;
    void advancePicoseconds(std::uint64_t picoseconds) override;
    void setClockConfiguration(std::uint32_t rccCfgr) override;

private:
    emu::Machine& machine();

    emu::Machine* machine_ = nullptr;
    std::uint64_t speedDelay_ = 0;
    std::uint64_t serviceTime_ = 0;
    std::multimap<std::uint64_t, std::uint32_t> pending_;  // time -> CFGR, applied in time order
    std::function<void(std::uint64_t, std::uint64_t)> hold_;
};

}  // namespace beamdraw::sim
