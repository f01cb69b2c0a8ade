// Idle skip, the machine's half: noticing that a call into the image repeats exactly.
//
// The machine records what each call does that another call could tell apart: its
// instructions (the image's and the host's), the peripheral reads and what they returned,
// every store into RAM, the host services it called and their answers, and the registers it
// returns with. When a call makes the same record as the one before it, it left the machine
// as it found it: the registers at return are those it began with, and every byte of RAM it
// wrote holds what it held (the same stores, in the same order, of the same values; the few
// pages the CPU writes as plain memory, unseen, hold the same bytes at both returns). Called
// again the same way, with the same answers from the peripherals and the host, it repeats
// once more, and so on: such calls can be accounted at once (CallCycle::repeat).
//
// A call is not recorded as repeatable if it wrote a peripheral register, the host wrote
// guest memory during it (a service that fills the image's variables), its passes were
// fast-forwarded, or it did more than a record holds (a call that draws is long anyway).
#pragma once

#include "emu/hooks/block_observer.h"
#include "emu/machine/host_services.h"
#include "emu/machine/unicorn_engine.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace beamdraw::emu {
struct GuestCall;
}

namespace beamdraw::emu::fast_forward {

struct CallRecord {
    static constexpr std::size_t kMostEvents = 64;

    // Offsets from the call's start: image instructions counted, host time added.
    struct Moment {
        std::uint64_t instructions = 0, hostTime = 0;
        bool operator==(const Moment&) const = default;
    };
    struct Read {
        std::uint32_t address = 0;
        unsigned size = 0;
        std::uint32_t value = 0;
        Moment at;
        bool operator==(const Read&) const = default;
    };
    struct Store {
        std::uint32_t address = 0;
        unsigned size = 0;
        std::uint64_t value = 0;
        bool operator==(const Store&) const = default;
    };
    struct Service {
        unsigned slot = 0;
        std::array<std::uint32_t, 5> args{};
        std::uint32_t result = 0;
        Moment at;
        bool operator==(const Service&) const = default;
    };
    struct Block {
        std::uint32_t address = 0, size = 0;
        bool operator==(const Block&) const = default;
    };

    std::uint32_t entry = 0;
    std::array<std::uint32_t, 4> arguments{};
    unsigned argumentCount = 0;
    Moment start;                            // absolute, when the call began
    std::uint64_t startHostInstructions = 0;
    Moment length;                           // the call's own, at its return
    std::uint64_t hostInstructions = 0;
    std::vector<Read> reads;
    std::vector<Store> stores;
    std::vector<Service> services;
    std::vector<Block> blocks;  // only while someone observes blocks
    CpuState end;               // the registers it returned with
    std::vector<std::uint8_t> plainRam;  // RAM the CPU writes unseen (plain memory), at its return
    bool repeatable = true;
    bool complete = false;

    // The same call, doing the same things (absolute start figures aside).
    bool sameCourse(const CallRecord& other) const;
};

// Keeps the record of the call under way and of the one before, and tells whether the
// machine's next call is a proven repeat.
class CallRepeat {
public:
    explicit CallRepeat(bool recordBlocks) : recordBlocks_(recordBlocks) {}

    void begin(std::uint32_t entry, const std::array<std::uint32_t, 4>& arguments, unsigned argumentCount,
               CallRecord::Moment start, std::uint64_t hostInstructions);
    bool recording() const { return recording_; }
    void read(std::uint32_t address, unsigned size, std::uint32_t value, CallRecord::Moment now);
    void store(std::uint32_t address, unsigned size, std::uint64_t value);
    void service(const ServiceCall& call, std::uint32_t result, CallRecord::Moment now);
    // Blocks the call ran, in order (only kept while someone observes blocks).
    void blocks(std::span<const BlockObserver::Block> blocks);
    // Something no repeat could reproduce happened in the call.
    void spoil() { current_.repeatable = false; }
    // The call returned; `registers` is asked only if everything else matches the call before,
    // `plainRam` (the RAM's bytes the CPU writes without the machine seeing) for any call that
    // may be repeated.
    void end(CallRecord::Moment now, std::uint64_t hostInstructions, const std::function<CpuState()>& registers,
             const std::function<void(std::vector<std::uint8_t>&)>& plainRam);
    // A call that ended otherwise (a fault, the run stopped): no repeat builds on it.
    void abandon();

    // The call the cycle asked for next repeats the proven one, with the host having added
    // the same time since that one began as between the two calls that proved it.
    const CallRecord* repeats(std::uint32_t entry, const std::array<std::uint32_t, 4>& arguments,
                              unsigned argumentCount, std::uint64_t hostTimeNow) const;
    // Host time from one repeat's start to the next.
    std::uint64_t cycleHostTime() const { return cycleHostTime_; }
    // `count` repeats were accounted, the first starting at `firstStart` (host time).
    void repeated(std::uint64_t count, std::uint64_t firstStart);

private:
    bool recordBlocks_;
    bool recording_ = false;
    CallRecord current_, previous_;
    // The call proven to repeat, if `provenValid_`: kept when it lapses, so that the next
    // proof copies into its buffers instead of allocating them anew.
    CallRecord proven_;
    bool provenValid_ = false;
    std::uint64_t cycleHostTime_ = 0;
    std::uint64_t lastStart_ = 0;  // host time when the last call (run or accounted) began
};

}  // namespace beamdraw::emu::fast_forward
