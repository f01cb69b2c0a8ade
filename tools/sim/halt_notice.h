// Tells the live view when a debugger holds the CPU: it stands between the machine and the
// GDB port, so the page shows the halt the moment it happens (and the run going on the
// moment the client lets go), from the stub's own halt rather than from a page that stopped
// hearing from the device.
#pragma once

#include "emu/hooks/debug_support.h"

#include <functional>
#include <string>

namespace beamdraw::sim {

class HaltNotice : public emu::Debugger {
public:
    // `halted` gets how the CPU is held; `resumed` is called once it runs again.
    HaltNotice(emu::Debugger& debugger, std::function<void(const std::string&)> halted, std::function<void()> resumed)
        : debugger_(debugger), halted_(std::move(halted)), resumed_(std::move(resumed)) {}

    Resume halted(const emu::DebugStop& stop) override;
    bool interruptRequested() override { return debugger_.interruptRequested(); }

private:
    emu::Debugger& debugger_;
    std::function<void(const std::string&)> halted_;
    std::function<void()> resumed_;
    bool first_ = true;
};

}  // namespace beamdraw::sim
