// The host services as the simulator offers them: TaveloOS's services, with the host's
// own business done first whenever the application calls in (a pending clock change put
// in force, the button brought up to date before it is read).
#pragma once

#include "emu/machine/host_services.h"

namespace beamdraw::sim {

class ButtonPresses;
class MachineEnvironment;

class SimHost : public emu::HostServices {
public:
    SimHost(emu::HostServices& services, MachineEnvironment& environment, ButtonPresses& presses)
        : services_(services), environment_(environment), presses_(presses) {}

    std::uint32_t call(const emu::ServiceCall& call, emu::GuestMemory& memory) override;

private:
    emu::HostServices& services_;
    MachineEnvironment& environment_;
    ButtonPresses& presses_;
};

}  // namespace beamdraw::sim
