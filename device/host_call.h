// One host service call as observers see it, once the call is done.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace beamdraw::device {

struct HostCallRecord {
    std::uint64_t tPicoseconds = 0;           // virtual time when the call began
    unsigned slot = 0;
    std::string_view service;                 // "unknown" for a slot the host lacks
    std::span<const std::uint32_t> arguments; // as many as the service takes (all five if unknown)
    std::optional<std::string> text;          // the text drawn or handed out (bytes as read)
    std::optional<std::int64_t> declaredLength;  // Host_DrawText: what its length argument says,
                                                 // recorded only when it disagrees with the text
    std::uint32_t result = 0;
    std::string note;                         // why a request was refused, cut or failed; else empty
};

// Observers are called after every call, in the order they subscribed. They must
// outlive the host they subscribe to.
class HostCallObserver {
public:
    virtual ~HostCallObserver() = default;
    virtual void onHostCall(const HostCallRecord& record) = 0;
    // The same call made `times` times in a row, accounted at once (an idle application's
    // button reads): the record as each made it, the i-th at device time timeOf(i). By default
    // the observer sees each one; an observer that only counts may take them all at once.
    virtual void onRepeatedHostCall(HostCallRecord record, std::uint64_t times,
                                    const std::function<std::uint64_t(std::uint64_t)>& timeOf) {
        for (std::uint64_t i = 0; i < times; ++i) {
            record.tPicoseconds = timeOf(i);
            onHostCall(record);
        }
    }
};

}  // namespace beamdraw::device
