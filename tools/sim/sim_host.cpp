/*
 * Wraps another HostServices and forwards each call to it after bringing device state up to date.
 */
#include "sim_host.h"

#include "button_presses.h"
#include "device/services.h"
#include "machine_environment.h"

namespace beamdraw::sim {

std::uint32_t SimHost::call(const emu::ServiceCall& call, emu::GuestMemory& memory) {
    environment_.applyDue();
    // Taken after applyDue(); calls to other slots skip it.
    if (call.slot == device::serviceInfo(device::Service::ReadButton).slot)
        presses_.update(environment_.nowPicoseconds());
    return services_.call(call, memory);
}

}  // namespace beamdraw::sim
