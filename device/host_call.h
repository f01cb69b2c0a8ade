// One host service call as observers see it, once the call is done.
#pragma once

#include <cstdint>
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
};

}  // namespace beamdraw::device
