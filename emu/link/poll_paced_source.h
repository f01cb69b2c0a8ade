// A byte source paced by the firmware's polling: each byte appears once a given number of
// status reads have found the receiver empty. Deterministic, so tests can check wait
// bounds to the exact poll.
#pragma once

#include "emu/peripherals/usart.h"

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string_view>

namespace beamdraw::emu {

class PollPacedSource : public RxSource {
public:
    struct Arrival {
        // Status reads that find the receiver empty before the byte appears: with gap 0 the
        // next read finds it; with gap N reads 1..N find nothing and read N + 1 finds it.
        std::uint64_t gap = 0;
        std::uint8_t byte = 0;
    };

    PollPacedSource() = default;
    PollPacedSource(std::initializer_list<Arrival> arrivals) : pending_(arrivals) {}

    void push(Arrival arrival) { pending_.push_back(arrival); }
    // Each byte of text with the same gap, then (if withNul) a NUL with that gap.
    void pushText(std::string_view text, std::uint64_t gap, bool withNul = true);

    std::size_t pending() const { return pending_.size(); }
    // Empty status reads counted towards the next byte's gap so far.
    std::uint64_t emptyPolls() const { return emptyPolls_; }

    void beforeStatusRead(Receiver& receiver) override;
    std::optional<Quiet> quiet(Receiver& receiver) override;
    void statusReadsRepeated(Receiver& receiver, std::uint64_t count) override;

private:
    std::deque<Arrival> pending_;
    std::uint64_t emptyPolls_ = 0;
};

}  // namespace beamdraw::emu
