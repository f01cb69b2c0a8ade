// The host services this TaveloOS stand-in provides: slot in the service table, the name
// used in traces and summaries, and how many arguments the service takes.
//
// Slots 131, 129, 76, 164, 32, 33 and 6 are the calls the firmware makes on its way back
// to the menu besides the lamps; the host's documentation gives them no name or meaning,
// so they are named by their place in that leave sequence (Host_Leave1 is slot 131, the
// first; Host_Leave7 is slot 6, the last) and do nothing here.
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
    Leave1,  // slot 131
    Leave2,  // slot 129
    Leave3,  // slot 76
    Leave4,  // slot 164
    Leave5,  // slot 32
    Leave6,  // slot 33
    Leave7,  // slot 6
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
