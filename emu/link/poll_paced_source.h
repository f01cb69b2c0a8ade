// A byte source paced by the firmware's polling: each byte appears once a given number of
// status reads have found the receiver empty. Deterministic, so tests can check wait
// bounds to the exact poll.
#pragma once

#include "emu/peripherals/usart.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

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

    std::size_t pending() const { return pending_.size() - next_; }
    // Empty status reads counted towards the next byte's gap so far.
    std::uint64_t emptyPolls() const { return emptyPolls_; }

    void beforeStatusRead(Receiver& receiver) override;
    std::optional<Quiet> quiet(Receiver& receiver) override;
    void statusReadsRepeated(Receiver& receiver, std::uint64_t count) override;

private:
    // The byte at next_ has arrived.
    void dropTaken();

    // The bytes to come are pending_[next_...]. The buffer is emptied once its last byte is
    // taken and keeps its room, so a source filled anew for every run (a fuzzer's input)
    // allocates nothing after the first; taken bytes are also dropped whenever they fill
    // half of it, so a source fed while it is read holds no more than twice what is to come.
    std::vector<Arrival> pending_;
    std::size_t next_ = 0;
    std::uint64_t emptyPolls_ = 0;
};

}  // namespace beamdraw::emu
