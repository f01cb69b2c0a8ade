// Counts host calls per service for a run's summary, and the calls that carried a note
// (a request refused, cut or failed).
#pragma once

#include "host_call.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace beamdraw::device {

class CallCounter : public HostCallObserver {
public:
    void onHostCall(const HostCallRecord& record) override;
    void onRepeatedHostCall(HostCallRecord record, std::uint64_t times,
                            const std::function<std::uint64_t(std::uint64_t)>& timeOf) override;

    std::uint64_t count(std::string_view service) const;
    std::uint64_t total() const { return total_; }
    std::uint64_t noted() const { return noted_; }
    // Service name -> calls, for every service called at least once.
    const std::map<std::string, std::uint64_t, std::less<>>& perService() const { return perService_; }

private:
    void count(const HostCallRecord& record, std::uint64_t times);
    std::map<std::string, std::uint64_t, std::less<>> perService_;
    std::uint64_t total_ = 0;
    std::uint64_t noted_ = 0;
};

}  // namespace beamdraw::device
