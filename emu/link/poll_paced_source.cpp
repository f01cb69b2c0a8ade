#include "emu/link/poll_paced_source.h"

namespace beamdraw::emu {

void PollPacedSource::pushText(std::string_view text, std::uint64_t gap, bool withNul) {
    for (char c : text) push({gap, static_cast<std::uint8_t>(c)});
    if (withNul) push({gap, 0});
}

void PollPacedSource::beforeStatusRead(Receiver& receiver) {
    // Reads while a byte still waits in DR do not count: the gap runs from the moment the
    // receiver is empty.
    if (pending() == 0 || receiver.holding()) return;
    if (emptyPolls_ < pending_[next_].gap) {
        ++emptyPolls_;
        return;
    }
    receiver.arrive(pending_[next_].byte);
    dropTaken();
    emptyPolls_ = 0;
}

void PollPacedSource::dropTaken() {
    ++next_;
    if (next_ == pending_.size()) {
        pending_.clear();
        next_ = 0;
    } else if (2 * next_ >= pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(next_));
        next_ = 0;
    }
}

// The reads still to find nothing before the next byte appears; with no byte to come, or one
// waiting, reads count nothing at all.
std::optional<RxSource::Quiet> PollPacedSource::quiet(Receiver& receiver) {
    if (pending() == 0 || receiver.holding()) return Quiet{};
    return Quiet{pending_[next_].gap - emptyPolls_};
}

void PollPacedSource::statusReadsRepeated(Receiver& receiver, std::uint64_t count) {
    if (pending() != 0 && !receiver.holding()) emptyPolls_ += count;
}

}  // namespace beamdraw::emu
