// The host services this TaveloOS stand-in provides: slot in the service table, the name
// used in traces and summaries, and how many arguments the service takes.
//
// Slots 131, 129, 76, 164, 32, 33 and 6 are calls the firmware makes on its way back to
// the menu; the host's documentation gives them no name or meaning, so they are recorded
// as "unnamed_<slot>" and do nothing here.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace beamdraw::device {

enum class Service {
    SelectSpeed,
    FillArea,
    DrawText,
    PlotPoint,
    DrawSegment,
    ReadButton,
    SetLamp,
    VersionText,
    ReadClock,
    Unnamed131,
    Unnamed129,
    Unnamed76,
    Unnamed164,
    Unnamed32,
    Unnamed33,
    Unnamed6,
};

inline constexpr std::size_t kServiceCount = 16;

struct ServiceInfo {
    Service service;
    unsigned slot;
    std::string_view name;
    unsigned argumentCount;
};

std::span<const ServiceInfo> allServices();
// The service at a slot of the table, or nullptr if the host has none there.
const ServiceInfo* findService(unsigned slot);
const ServiceInfo& serviceInfo(Service service);
// Fill, text, point and line: the services that change the screen.
bool drawsOnScreen(Service service);

}  // namespace beamdraw::device
