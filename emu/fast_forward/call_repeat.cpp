/*
 * Records one call at a time between begin() and end(), as a list of events timed from the call's
 * start, and compares the finished record with that of the call before. A match in events, plain
 * RAM and return registers sets the proven record, its cycle time and the last start, which
 * repeats() then checks a coming call against. Whoever accounts repeats without running them
 * reports them through repeated(), so that the expected start moves on. A call that differs, or
 * abandon(), ends the proof.
 */
#include "emu/fast_forward/call_repeat.h"

namespace beamdraw::emu::fast_forward {

// Leaves out the absolute start figures, which differ between any two calls, and the plain RAM and
// return registers, which end() compares itself.
bool CallRecord::sameCourse(const CallRecord& other) const {
    return entry == other.entry && arguments == other.arguments && argumentCount == other.argumentCount &&
           length == other.length && hostInstructions == other.hostInstructions && reads == other.reads &&
           stores == other.stores && services == other.services && blocks == other.blocks;
}

void CallRepeat::begin(std::uint32_t entry, const std::array<std::uint32_t, 4>& arguments, unsigned argumentCount,
                       CallRecord::Moment start, std::uint64_t hostInstructions) {
    // The finished record becomes the previous one, and the older one's vectors are cleared for
    // reuse, keeping their capacity.
    std::swap(previous_, current_);
    current_.entry = entry;
    current_.arguments = arguments;
    current_.argumentCount = argumentCount;
    current_.start = start;
    current_.startHostInstructions = hostInstructions;
    current_.reads.clear();
    current_.stores.clear();
    current_.services.clear();
    current_.blocks.clear();
    current_.repeatable = true;
    current_.complete = false;
    recording_ = true;
}

void CallRepeat::read(std::uint32_t address, unsigned size, std::uint32_t value, CallRecord::Moment now) {
    if (!current_.repeatable) return;  // spoilt: nothing more of the call counts
    if (current_.reads.size() >= CallRecord::kMostEvents) return spoil();
    // Filled in place (and the store's below): a temporary's address would give these, on
    // every register read and every store of a call, a guarded stack frame under the sanitizers.
    CallRecord::Read& read = current_.reads.emplace_back();
    read.address = address;
    read.size = size;
    read.value = value;
    // Relative to the start, so that calls made at different times can compare equal: a read at
    // instruction 1012 of a call begun at 1000 is kept as 12.
    read.at = {now.instructions - current_.start.instructions, now.hostTime - current_.start.hostTime};
}

void CallRepeat::store(std::uint32_t address, unsigned size, std::uint64_t value) {
    if (!current_.repeatable) return;
    if (current_.stores.size() >= CallRecord::kMostEvents) return spoil();
    CallRecord::Store& store = current_.stores.emplace_back();
    store.address = address;
    store.size = size;
    store.value = value;
}

void CallRepeat::service(const ServiceCall& call, std::uint32_t result, CallRecord::Moment now) {
    if (!current_.repeatable) return;
    if (current_.services.size() >= CallRecord::kMostEvents) return spoil();
    current_.services.push_back({call.slot, call.args, result,
                                 {now.instructions - current_.start.instructions, now.hostTime - current_.start.hostTime}});
}

void CallRepeat::blocks(std::span<const BlockObserver::Block> blocks) {
    if (!recordBlocks_ || !current_.repeatable) return;
    // Tested for the whole batch before any is added: with 60 blocks held, 4 more fit and 5 spoil
    // the call.
    if (current_.blocks.size() + blocks.size() > CallRecord::kMostEvents) return spoil();
    for (const BlockObserver::Block& block : blocks) current_.blocks.push_back({block.address, block.size});
}

void CallRepeat::end(CallRecord::Moment now, std::uint64_t hostInstructions,
                     const std::function<CpuState()>& registers,
                     const std::function<void(std::vector<std::uint8_t>&)>& plainRam) {
    recording_ = false;
    current_.length = {now.instructions - current_.start.instructions, now.hostTime - current_.start.hostTime};
    current_.hostInstructions = hostInstructions - current_.startHostInstructions;
    current_.complete = true;
    if (current_.repeatable) plainRam(current_.plainRam);
    const bool candidate = current_.repeatable && previous_.complete && previous_.repeatable &&
                           current_.sameCourse(previous_) && current_.plainRam == previous_.plainRam;
    if (candidate) current_.end = registers();
    if (candidate && current_.end == previous_.end) {
        // While the proof holds, each new call matched the one before it, so the stored copy still
        // describes it and only the times below need refreshing.
        if (!provenValid_) {
            proven_ = current_;
            provenValid_ = true;
        }
        // Starts at 5000 and 5400 give a cycle of 400, and repeats() then accepts only a call
        // starting at 5800.
        cycleHostTime_ = current_.start.hostTime - previous_.start.hostTime;
        lastStart_ = current_.start.hostTime;
    } else {
        provenValid_ = false;
    }
}

void CallRepeat::abandon() {
    recording_ = false;
    current_.complete = false;  // the next call begins a record of its own, with none before it
    previous_.complete = false;
    provenValid_ = false;
}

const CallRecord* CallRepeat::repeats(std::uint32_t entry, const std::array<std::uint32_t, 4>& arguments,
                                      unsigned argumentCount, std::uint64_t hostTimeNow) const {
    if (!provenValid_ || proven_.entry != entry || proven_.argumentCount != argumentCount) return nullptr;
    // For a call without arguments, whatever the array holds is ignored; otherwise all four
    // entries must match, whatever the count.
    if (argumentCount > 0 && proven_.arguments != arguments) return nullptr;
    if (hostTimeNow - lastStart_ != cycleHostTime_) return nullptr;
    return &proven_;
}

void CallRepeat::repeated(std::uint64_t count, std::uint64_t firstStart) {
    // The start of the last accounted repeat, not its end: 3 repeats from 5800 with a cycle of 400
    // give 6600, so the next is due at 7000.
    lastStart_ = firstStart + (count - 1) * cycleHostTime_;
}

}  // namespace beamdraw::emu::fast_forward
