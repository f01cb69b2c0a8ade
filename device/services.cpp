/*
 * Holds the fixed table of host services and answers lookups in it. The table is reached in two
 * ways: by enumeration value, which is used directly as an index, and by slot number, which is
 * searched for. A compile-time check ties the table's order to the enumeration, so the direct
 * index finds the right entry.
 */
#include "services.h"

#include <algorithm>
#include <array>

namespace beamdraw::device {
namespace {

// In the order of the Service enumeration.
constexpr std::array kServices{
    ServiceInfo{Service::SelectSpeed, 176, "Host_SelectSpeed", 1},
    ServiceInfo{Service::FillArea, 70, "Host_FillArea", 5},
    ServiceInfo{Service::DrawText, 39, "Host_DrawText", 4},
    ServiceInfo{Service::PlotPoint, 66, "Host_PlotPoint", 3},
    ServiceInfo{Service::DrawSegment, 47, "Host_DrawSegment", 5},
    ServiceInfo{Service::ReadButton, 128, "Host_ReadButton", 0},
    ServiceInfo{Service::SetLamp, 96, "Host_SetLamp", 2},
    ServiceInfo{Service::VersionText, 180, "Host_VersionText", 0},
    ServiceInfo{Service::ReadClock, 193, "Host_ReadClock", 3},
    ServiceInfo{Service::Leave1, 131, "Host_Leave1", 0},
    ServiceInfo{Service::Leave2, 129, "Host_Leave2", 1},
    ServiceInfo{Service::Leave3, 76, "Host_Leave3", 1},
    ServiceInfo{Service::Leave4, 164, "Host_Leave4", 0},
    ServiceInfo{Service::Leave5, 32, "Host_Leave5", 0},
    ServiceInfo{Service::Leave6, 33, "Host_Leave6", 0},
    ServiceInfo{Service::Leave7, 6, "Host_Leave7", 1},
};

constexpr bool inEnumerationOrder() {
    for (std::size_t i = 0; i < kServices.size(); ++i) {
        if (static_cast<std::size_t>(kServices[i].service) != i) return false;
    }
    return true;
}
// A table entry out of place, such as FillArea at index 0, stops the build here; serviceInfo would
// otherwise return the wrong service.
static_assert(kServices.size() == kServiceCount && inEnumerationOrder());

}  // namespace

std::span<const ServiceInfo> allServices() { return kServices; }

// Linear search, since slot numbers are neither sorted nor contiguous. The pointer refers to the
// static table, so it stays valid and must not be freed.
const ServiceInfo* findService(unsigned slot) {
    const auto found =
        std::find_if(kServices.begin(), kServices.end(), [slot](const ServiceInfo& info) { return info.slot == slot; });
    return found == kServices.end() ? nullptr : &*found;
}

const ServiceInfo& serviceInfo(Service service) { return kServices[static_cast<std::size_t>(service)]; }

bool drawsOnScreen(Service service) {
    return service == Service::FillArea || service == Service::DrawText || service == Service::PlotPoint ||
           service == Service::DrawSegment;
}

}  // namespace beamdraw::device
