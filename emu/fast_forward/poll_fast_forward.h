// Poll fast-forward: when the CPU comes round to the head of a loop that polls a
// peripheral's status register and would find it unchanged, the passes until something
// changes are accounted at once instead of run: the instructions, the reads of the status
// register, the counter and every other register, exactly as running them would leave them.
//
// The machine calls plan() from its block hook, at the entry of the block that made the last
// peripheral read (the loop's head), before that block runs. The loop is proved from its
// instructions (poll_loop.h), never taken from an address of the image, for one status value
// (the pass that finds a byte waiting leaves the loop); a loop the proof refuses runs as it
// always did, and is looked at again only after a while. A proof holds again wherever the
// CPU comes round to the head with the same status and the same values in the registers the
// pass leaves as it finds them: then only the counter differs, and the passes are counted
// without evaluating them again.
//
// How many passes: fewer than the status register's horizon (the reads that return the same
// value: the peripheral's next change, in reads or in device time), the loop's own exit
// (its counter), and the machine's next check point (an instruction count at which it must
// look: a pulse, the deadline, a call's limits, a stop; a debugger's next look). The pass in
// which any of them falls runs on the CPU as usual.
#pragma once

#include "emu/fast_forward/poll_loop.h"
#include "emu/fast_forward/thumb_evaluator.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace beamdraw::emu::fast_forward {

// What the reads of a status register return from now on.
struct StatusHorizon {
    std::uint32_t value = 0;
    std::uint64_t reads = ~std::uint64_t{0};               // at most this many reads in a row return it
    std::uint64_t beforeInstruction = ~std::uint64_t{0};   // a read made at or after this count may not
};

// What the fast-forward asks the machine (on the path of every poll loop's head: plain
// virtual calls, nothing to build).
class MachineView {
public:
    // A load from memory that cannot change while the loop runs (flash, the host's read-only
    // page); nullopt for anything else (RAM, unmapped).
    virtual std::optional<std::uint32_t> constantLoad(std::uint32_t address, unsigned size) const = 0;
    virtual bool isPeripheral(std::uint32_t address) const = 0;
    // The horizon of a peripheral register read now; nullopt if a read has effects (a data
    // register) or the register does not say.
    virtual std::optional<StatusHorizon> status(std::uint32_t address, unsigned size) const = 0;

protected:
    ~MachineView() = default;
};

struct Bounds {
    std::uint64_t fewestPasses = 1;  // a jump over fewer passes is none
    std::uint64_t instructions = 0;  // counted so far, the head's block included
    // The count of instructions at which the machine must look (Machine::kNever: none).
    std::uint64_t attentionAt = ~std::uint64_t{0};
    // Instructions that may be carried out before someone else must look (a debugger's code
    // hook, which sees no instruction its IT condition skips).
    std::uint64_t instructionsLeft = ~std::uint64_t{0};
};

// The CPU at the head: r0..r14 (r15 unused) and xPSR.
struct Cpu {
    std::array<std::uint32_t, 16> r{};
    std::uint32_t xpsr = 0;
};

// The passes to account and the state they leave at the head.
struct Jump {
    std::uint64_t passes = 0;
    unsigned instructionsPerPass = 0;
    unsigned carriedOutPerPass = 0;  // of them not skipped by an IT condition
    // The registers the passes may change (bit r: register r; never SP), their values in
    // end.r, and xPSR in end.xpsr. The PC stays at the head.
    std::uint16_t writes = 0;
    Cpu end;
    std::uint32_t statusAddress = 0;
    unsigned statusSize = 0;
    std::uint32_t statusValue = 0;
    const std::vector<std::uint32_t>* path = nullptr;  // the instructions of a pass (valid until the next plan)
};

class PollFastForward {
public:
    static constexpr unsigned kMaxPassInstructions = 64;

    PollFastForward(std::span<const std::uint8_t> code, std::uint32_t base) : code_(code, base) {}

    // At the entry of the block at `head`, the CPU in `cpu`: the passes to account (valid until
    // the next plan), or null.
    const Jump* plan(std::uint32_t head, const Cpu& cpu, const Bounds& bounds, const MachineView& view);
    // The registers (bit r: register r; lr always) plan() needs of the CPU at this head, as it
    // returns to lr: those of the loop met last there, or all of them.
    std::uint16_t registersFor(std::uint32_t head, std::uint32_t lr) const;
    // The same before lr is read: those of the loop met last at this head (lr among them),
    // or all of them.
    std::uint16_t registersAt(std::uint32_t head) const;
    // The status register (address, size) of the loop met last, if it was met at this head
    // (whatever it returned to): a look may end at once where that register is about to
    // change.
    std::optional<std::pair<std::uint32_t, unsigned>> lastStatusAt(std::uint32_t head) const {
        if (!last_ || lastKey_.head != head) return std::nullopt;
        return std::pair{last_->statusAddress, last_->statusSize};
    }
    // Whether plan() may find passes to account at this head, as it returns to lr, asked
    // before the machine reads the CPU: false where the loop met last there, polling the
    // status it found before, has no pass left before its status register's horizon or the
    // machine's next look (a byte about to arrive, a limit about to be looked at).
    bool mayJump(std::uint32_t head, std::uint32_t lr, const Bounds& bounds, const MachineView& view) const;

    // Forgets what it learnt of the code (the image was rewritten).
    void forget() {
        last_ = nullptr;
        proven_.clear();
        refused_.clear();
        statusRead_.clear();
    }

    struct Stats {
        std::uint64_t jumps = 0;   // fast-forwards made
        std::uint64_t passes = 0;  // passes accounted by them
        std::uint64_t refusals = 0;
        const char* lastRefusal = nullptr;
    };
    const Stats& stats() const { return stats_; }
    void counted(const Jump& jump) {
        ++stats_.jumps;
        stats_.passes += jump.passes;
    }

private:
    // A head as the CPU reaches it: its address, where it returns to (a head inside a function
    // the loop calls), and the status it finds.
    struct Key {
        std::uint32_t head, lr, status;
        bool hasStatus;
        auto operator<=>(const Key&) const = default;
    };
    struct Proven {
        PollLoop loop;
        std::array<std::uint32_t, 16> start{};  // the registers at the head of the pass proved from
        EvalState first;                         // and after it
        std::uint32_t statusAddress = 0;         // what it polls
        unsigned statusSize = 0;
    };
    struct Refused {
        std::uint64_t skip = 0;     // encounters still to pass by
        std::uint64_t backoff = 1;  // the next refusal's skip
    };
    struct StatusRegister {
        std::uint32_t address = 0;
        unsigned size = 0;
    };
    bool refuse(const Key& key, const char* why);
    // The passes of `perPass` instructions the horizon and the bounds leave (the loop's own
    // exit aside).
    static std::uint64_t passesWithin(unsigned perPass, unsigned carriedOut, const StatusHorizon& horizon,
                                      const Bounds& bounds);
    bool jump(const Proven& proven, const Cpu& cpu, const Bounds& bounds, const StatusHorizon& horizon,
              const LoadPort& load, Jump& out);

    bool planInto(std::uint32_t head, const Cpu& cpu, const Bounds& bounds, const MachineView& view, Jump& out);

    ThumbEvaluator code_;
    Pass first_, again_;  // evaluated passes, their buffers kept
    Jump jump_;           // the last plan's
    std::map<Key, Proven> proven_;
    std::map<Key, Refused> refused_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, StatusRegister> statusRead_;  // by (head, lr)
    // The loop met last: the CPU comes round to one head again and again.
    const Proven* last_ = nullptr;
    Key lastKey_{};
    Stats stats_;
};

}  // namespace beamdraw::emu::fast_forward
