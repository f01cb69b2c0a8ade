#include "emu/link/poll_paced_source.h"

namespace beamdraw::emu {

void PollPacedSource::pushText(std::string_view text, std::uint64_t gap, bool withNul) {
    for (char c : text) push({gap, static_cast<std::uint8_t>(c)});
    if (withNul) push({gap, 0});
}

void PollPacedSource::beforeStatusRead(Receiver& receiver) {
    // Reads while a byte still waits in DR do not count: the gap runs from the moment the
    // receiver is empty.
    if (pending_.empty() || receiver.holding()) return;
    if (emptyPolls_ < pending_.front().gap) {
        ++emptyPolls_;
        return;
    }
    receiver.arrive(pending_.front().byte);
    pending_.pop_front();
    emptyPolls_ = 0;
}

// The reads still to find nothing before the next byte appears; with no byte to come, or one
// waiting, reads count nothing at all.
std::optional<RxSource::Quiet> PollPacedSource::quiet(Receiver& receiver) {
    if (pending_.empty() || receiver.holding()) return Quiet{};
    return Quiet{pending_.front().gap - emptyPolls_};
}

void PollPacedSource::statusReadsRepeated(Receiver& receiver, std::uint64_t count) {
    if (!pending_.empty() && !receiver.holding()) emptyPolls_ += count;
}

}  // namespace beamdraw::emu
