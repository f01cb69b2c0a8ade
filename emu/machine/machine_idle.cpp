// Idle skip, the machine's side (emu/fast_forward/call_repeat.h, CallCycle::repeat): a call
// proved to repeat is accounted as many times as the machine's limits, the peripherals and
// the cycle allow, all at once.
#include "emu/fast_forward/call_repeat.h"
#include "emu/hooks/block_observer.h"
#include "emu/machine/machine.h"

#include <algorithm>
#include <stdexcept>

namespace beamdraw::emu {
namespace {

// At most this many calls at once: with every idle read written to a trace, one batch then
// takes a fraction of a second, so a stop signal is still seen soon.
constexpr std::uint64_t kMostRepeats = 100'000;

// The largest n in 0..most for which holds(n) (true for small n and false beyond).
template <typename Holds>
std::uint64_t largest(std::uint64_t most, Holds holds) {
    std::uint64_t low = 0, high = most;  // holds(low); the answer lies in low..high
    if (holds(high)) return high;
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (holds(middle) ? low : high) = middle;
    }
    return low;
}

}  // namespace

std::uint64_t RepeatedCall::serviceTime(std::uint64_t j, std::size_t s) const {
    return clock.at(j * cycleHostTime + serviceAt[s].second, instructions + j * callInstructions + serviceAt[s].first);
}

std::uint64_t RepeatedCall::returnTime(std::uint64_t j) const {
    return clock.at(j * cycleHostTime + callHostTime, instructions + (j + 1) * callInstructions);
}

void Machine::recordRead(std::uint32_t address, unsigned size, std::uint32_t value) {
    repeat_->read(address, size, value, {counter_.total(), clock_.hostTime()});
}

std::uint64_t Machine::repeatCalls(const fast_forward::CallRecord& record, const GuestCall& call) {
    if (stopRequested_.load() || failure_) return 0;
    // The machine's own, its buffers kept from call to call: no allocation for a repeat.
    RepeatedCall& repeat = repeatScratch_;
    repeat.services.clear();
    repeat.serviceAt.clear();
    repeat.call = call;
    repeat.result = record.end.values[CpuState::kR0];
    repeat.clock = clock_.frozen();
    repeat.instructions = counter_.total();
    repeat.cycleHostTime = repeat_->cycleHostTime();
    repeat.callInstructions = record.length.instructions;
    repeat.callHostTime = record.length.hostTime;
    for (const auto& service : record.services) {
        ServiceCall serviceCall;
        serviceCall.slot = service.slot;
        serviceCall.args = service.args;
        repeat.services.push_back({serviceCall, service.result});
        repeat.serviceAt.emplace_back(service.at.instructions, service.at.hostTime);
    }
    auto timeOf = [&](std::uint64_t j, const fast_forward::CallRecord::Moment& at) {
        return repeat.clock.at(j * repeat.cycleHostTime + at.hostTime, repeat.instructions + j * repeat.callInstructions + at.instructions);
    };

    // A call that reaches the deadline stops inside it: every repeat returns before it.
    std::uint64_t most = kMostRepeats;
    if (deadline_ != kNever) most = largest(most, [&](std::uint64_t n) { return n == 0 || repeat.returnTime(n - 1) < deadline_; });
    // Each register read must read alike in every repeat, and change nothing but a count.
    // The registers read, in order of address and size, and how often each call reads each.
    auto& readsPerCall = readsPerCallScratch_;
    readsPerCall.clear();
    for (const auto& read : record.reads) {
        const std::pair<std::uint32_t, unsigned> where{read.address, read.size};
        const auto at = std::lower_bound(readsPerCall.begin(), readsPerCall.end(), where,
                                         [](const auto& counted, const auto& key) { return counted.first < key; });
        if (at != readsPerCall.end() && at->first == where)
            ++at->second;
        else
            readsPerCall.insert(at, {where, 1});
    }
    for (const auto& [where, perCall] : readsPerCall) {
        std::optional<ReadRepeat> horizon;
        try {
            horizon = bus_.repeatRead(where.first, where.second);
        } catch (...) {
            return 0;
        }
        if (!horizon) return 0;
        for (const auto& read : record.reads) {
            if (read.address != where.first || read.size != where.second) continue;
            if (read.value != horizon->value) return 0;
            if (horizon->beforePicoseconds != ReadRepeat::kUnbounded)
                most = largest(most, [&](std::uint64_t n) { return n == 0 || timeOf(n - 1, read.at) < horizon->beforePicoseconds; });
        }
        if (horizon->reads != ReadRepeat::kUnbounded) most = std::min(most, horizon->reads / perCall);
    }
    if (most == 0) return 0;
    repeat.most = most;

    const std::uint64_t hostTimeBefore = clock_.hostTime();
    const std::uint64_t n = cycle_->repeat(repeat);
    if (n == 0) return 0;
    if (n > most) throw std::logic_error("CallCycle::repeat took more repeats than the machine allowed");
    if (clock_.hostTime() - hostTimeBefore != (n - 1) * repeat.cycleHostTime + repeat.callHostTime)
        throw std::logic_error("CallCycle::repeat: the host's side of the repeated calls took another time than the "
                               "calls it repeats");

    const std::uint64_t first = counter_.total();
    counter_.add(n * repeat.callInstructions);
    hostInstructions_ += n * record.hostInstructions;
    lastCallInstructions_ = repeat.callInstructions;
    for (const auto& [where, perCall] : readsPerCall) bus_.readsCounted(where.first, n * perCall);
    if (bus_.observed())
        for (std::uint64_t j = 0; j < n; ++j)
            for (const auto& read : record.reads)
                bus_.notifyRead(read.address, read.size, read.value, first + j * repeat.callInstructions + read.at.instructions);
    if (options_.blocks) {
        tellBlocks();
        for (const auto& block : record.blocks) options_.blocks->onBlock(block.address, block.size, n);
    }
    repeat_->repeated(n, hostTimeBefore);
    // A pulse that fell due during the calls is served once after them: it looks only at the
    // world outside (a stop signal), and what it asks takes effect here, between two calls.
    if (pulse_ && executed() >= nextPulse_) {
        nextPulse_ = executed() + pulseInterval_;
        pulse_();
    }
    return n;
}

}  // namespace beamdraw::emu
