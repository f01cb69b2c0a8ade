/*
 * Charges host service time to the machine's virtual clock and writes RCC CFGR, either at once or
 * through a time-ordered queue that applyDue empties up to the present.
 */
#include "machine_environment.h"

#include "emu/machine/machine.h"

#include <stdexcept>

namespace beamdraw::sim {

emu::Machine& MachineEnvironment::machine() {
    if (machine_ == nullptr) throw std::logic_error("MachineEnvironment: bind a machine before the image runs");
    return *machine_;
}

void MachineEnvironment::scheduleClock(std::uint64_t atPicoseconds, std::uint32_t rccCfgr) {
    pending_.emplace(atPicoseconds, rccCfgr);
}

void MachineEnvironment::applyDue() {
    if (pending_.empty()) return;
    // A change set for 500 is applied at 500 or later; when several are due, the latest is written
    // last and stands.
    const std::uint64_t now = nowPicoseconds();
    while (!pending_.empty() && pending_.begin()->first <= now) {
        machine().rcc().hostWrite(emu::Rcc::CFGR, pending_.begin()->second);
        pending_.erase(pending_.begin());
    }
}

std::uint64_t MachineEnvironment::nowPicoseconds() { return machine().clock().now(); }

void MachineEnvironment::advancePicoseconds(std::uint64_t picoseconds) {
    // Runs before the clock moves, so the time read inside it is still the service's start.
    if (hold_) {
        const std::uint64_t now = nowPicoseconds();
        hold_(now, now + picoseconds);
    }
    machine().clock().advance(picoseconds);
    serviceTime_ += picoseconds;
}

void MachineEnvironment::setClockConfiguration(std::uint32_t rccCfgr) {
    if (speedDelay_ == 0)
        machine().rcc().hostWrite(emu::Rcc::CFGR, rccCfgr);
    else
        scheduleClock(nowPicoseconds() + speedDelay_, rccCfgr);
}

}  // namespace beamdraw::sim
