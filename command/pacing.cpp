#include "pacing.h"

#include <algorithm>
#include <cmath>

namespace beamdraw::command {

std::uint64_t frameTime(std::uint32_t baud) {
    return static_cast<std::uint64_t>(std::ceil(10.0 * 1e12 / static_cast<double>(baud == 0 ? 1 : baud)));
}

std::uint64_t interpreterInstructions(std::uint64_t length, const Prediction& prediction) {
    // Measured on the image: each keyword search runs over the whole command kept (seven
    // of them, and a partial match costs more), the receive loop takes every byte, also
    // those beyond the 1099 kept; each point drops and reads two fields; each call and
    // the way back to the host cost a fixed amount. The differential test checks that the
    // image never runs more than this.
    const std::uint64_t kept = std::min<std::uint64_t>(length, kMaxCommandText);
    std::uint64_t instructions = 700 + 110 * kept + 30 * (length - kept);
    for (const HostCall& call : prediction.calls)
        instructions += call.service == device::Service::PlotPoint ? 1000 : 400;
    return instructions;
}

std::uint64_t serviceTime(const Prediction& prediction, const device::ServiceCosts& costs) {
    std::uint64_t total = 0;
    for (const HostCall& call : prediction.calls) total += costs.of(call.service);
    return total;
}

std::uint64_t drawingTime(std::uint64_t length, const Prediction& prediction, const PaceSettings& settings) {
    const double instructionPs = 1e12 / static_cast<double>(settings.clockHz == 0 ? 1 : settings.clockHz);
    const auto instructions =
        static_cast<std::uint64_t>(static_cast<double>(interpreterInstructions(length, prediction)) * instructionPs);
    return instructions + serviceTime(prediction, settings.costs) + settings.costs.of(device::Service::ReadButton) +
           settings.handlerOverhead;
}

std::uint64_t pauseAfter(std::string_view kept, std::uint64_t length, const PaceSettings& settings) {
    if (settings.fixedPause) return *settings.fixedPause;
    const double busy = static_cast<double>(drawingTime(length, predict(kept), settings)) * settings.margin +
                        static_cast<double>(settings.slack);
    const double held = static_cast<double>(frameTime(settings.baud));
    return busy > held ? static_cast<std::uint64_t>(busy - held) : 0;
}

std::uint64_t pacedSendTime(const std::vector<std::string>& commands, const PaceSettings& settings) {
    std::uint64_t total = 0;
    for (const std::string& command : commands)
        total += (command.size() + 1) * frameTime(settings.baud) + pauseAfter(command, settings);
    return total;
}

}  // namespace beamdraw::command
