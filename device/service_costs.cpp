/*
 * Keeps one busy time in picoseconds per host service and changes it from NAME=DURATION text. The
 * constructor fills the table with defaults; apply splits the text, resolves the name through
 * serviceByName and stores the parsed duration. The name "leave" is handled in apply itself, since
 * it stands for seven services rather than one.
 */
#include "service_costs.h"

#include "common/duration.h"

#include <stdexcept>
#include <string>

namespace beamdraw::device {
namespace {

constexpr std::uint64_t kMicro = 1'000'000;  // a microsecond in picoseconds

constexpr std::uint64_t defaultCost(Service service) {
    switch (service) {
    case Service::FillArea: return 2000 * kMicro;
    case Service::DrawText: return 500 * kMicro;
    case Service::PlotPoint: return 5 * kMicro;
    case Service::DrawSegment: return 100 * kMicro;
    case Service::ReadClock: return 10 * kMicro;
    default: return 1 * kMicro;
    }
}

struct ShortName {
    std::string_view name;
    Service service;
};
constexpr std::array kLeaveCalls{Service::Leave1, Service::Leave2, Service::Leave3, Service::Leave4,
                                 Service::Leave5, Service::Leave6, Service::Leave7};
// Two names may share a service: "line" and "segment" both mean DrawSegment.
constexpr std::array<ShortName, 10> kShortNames{{
    {"speed", Service::SelectSpeed},
    {"fill", Service::FillArea},
    {"text", Service::DrawText},
    {"point", Service::PlotPoint},
    {"line", Service::DrawSegment},
    {"segment", Service::DrawSegment},
    {"button", Service::ReadButton},
    {"lamp", Service::SetLamp},
    {"version", Service::VersionText},
    {"clock", Service::ReadClock},
}};

}  // namespace

ServiceCosts::ServiceCosts() {
    for (const ServiceInfo& info : allServices()) set(info.service, defaultCost(info.service));
}

void ServiceCosts::set(Service service, std::uint64_t picoseconds) {
    picoseconds_[static_cast<std::size_t>(service)] = picoseconds;
}

void ServiceCosts::apply(std::string_view assignment) {
    const std::size_t equals = assignment.find('=');
    // Both sides must be non-empty: "=2ms" and "fill=" are refused, while "fill=2ms" splits at
    // index 4.
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == assignment.size())
        throw std::invalid_argument("'" + std::string(assignment) + "' is not of the form NAME=DURATION, e.g. fill=2ms");
    const std::string_view name = assignment.substr(0, equals);
    const auto service = serviceByName(name);
    if (!service && name != "leave")
        throw std::invalid_argument("'" + std::string(name) + "' is no host service: use " + std::string(costNames()) +
                                    " or a service name such as Host_FillArea");
    // Parsed before anything is stored, so an exception here leaves the costs unchanged.
    const std::uint64_t cost = parseDuration(assignment.substr(equals + 1));
    if (service) set(*service, cost);
    else
        for (const Service call : kLeaveCalls) set(call, cost);  // "leave": each call of the leave sequence
}

// Exact, case-sensitive match, short names first. "leave" gives nullopt here because one Service
// cannot stand for the whole group.
std::optional<Service> serviceByName(std::string_view name) {
    for (const ShortName& entry : kShortNames)
        if (entry.name == name) return entry.service;
    for (const ServiceInfo& info : allServices())
        if (info.name == name) return info.service;
    return std::nullopt;
}

// Written by hand, not built from kShortNames, so a new short name must be added here too.
std::string_view costNames() { return "speed fill text point line button lamp version clock leave"; }

}  // namespace beamdraw::device
