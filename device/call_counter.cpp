#include "call_counter.h"

namespace beamdraw::device {

void CallCounter::onHostCall(const HostCallRecord& record) {
    auto found = perService_.find(record.service);
    if (found == perService_.end()) found = perService_.emplace(std::string(record.service), 0).first;
    ++found->second;
    ++total_;
    if (!record.note.empty()) ++noted_;
}

std::uint64_t CallCounter::count(std::string_view service) const {
    const auto found = perService_.find(service);
    return found == perService_.end() ? 0 : found->second;
}

}  // namespace beamdraw::device
