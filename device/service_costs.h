// How long each host service keeps the device busy: one table for the simulator, which
// charges it on the virtual clock, and for the sender, which pauses behind each command
// while the device draws. Both take changes as NAME=DURATION (--cost fill=5ms).
#pragma once

#include "services.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace beamdraw::device {

// The host's own work before each call into the application (the menu's loop).
inline constexpr std::uint64_t kDefaultHandlerOverhead = 20'000'000;  // 20 us in picoseconds

class ServiceCosts {
public:
    // The defaults: fill 2 ms, text 500 us, point 5 us, line 100 us, clock 10 us, others 1 us.
    ServiceCosts();

    void set(Service service, std::uint64_t picoseconds);
    std::uint64_t of(Service service) const { return picoseconds_[static_cast<std::size_t>(service)]; }
    // NAME=DURATION, NAME a short name (costNames()) or a service's name. Throws
    // std::invalid_argument saying what is wrong and what is accepted.
    void apply(std::string_view assignment);

    bool operator==(const ServiceCosts&) const = default;

private:
    std::array<std::uint64_t, kServiceCount> picoseconds_{};
};

// "fill" -> FillArea, "Host_FillArea" -> FillArea; nullopt for any other name.
std::optional<Service> serviceByName(std::string_view name);
// The short names, for help texts: "speed fill text point line button lamp version clock leave"
// ("leave" is every call of the leave sequence but the lamps).
std::string_view costNames();

}  // namespace beamdraw::device
