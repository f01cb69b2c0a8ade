/*
 * Both observer callbacks feed the private count(), which keeps the per-service, overall and noted
 * totals in step; a repeated call adds its `times` in one go.
 */
#include "call_counter.h"

namespace beamdraw::device {

void CallCounter::onHostCall(const HostCallRecord& record) { count(record, 1); }

void CallCounter::onRepeatedHostCall(HostCallRecord record, std::uint64_t times,
                                     const std::function<std::uint64_t(std::uint64_t)>&) {
    count(record, times);
}

void CallCounter::count(const HostCallRecord& record, std::uint64_t times) {
    auto found = perService_.find(record.service);
    // The key string is built only for a service's first call.
    if (found == perService_.end()) found = perService_.emplace(std::string(record.service), 0).first;
    found->second += times;
    total_ += times;
    if (!record.note.empty()) noted_ += times;
}

// Uses find(), so asking about an uncalled service adds no entry.
std::uint64_t CallCounter::count(std::string_view service) const {
    const auto found = perService_.find(service);
    return found == perService_.end() ? 0 : found->second;
}

}  // namespace beamdraw::device
