// The machine's side of the poll fast-forward (emu/fast_forward/poll_fast_forward.h): what it
// lets the fast-forward see, and how it carries out a jump over the passes of a loop.
#include "emu/fast_forward/block_runner.h"
#include "emu/fast_forward/call_repeat.h"
#include "emu/fast_forward/poll_fast_forward.h"
#include "emu/hooks/block_observer.h"
#include "emu/hooks/debug_support.h"
#include "emu/machine/machine.h"
#include "emu/machine/thumb_decoder.h"
#include "emu/machine/unicorn_engine.h"

#include <bit>

namespace beamdraw::emu {
namespace {

namespace map = memory_map;

constexpr unsigned kMaxLoopBlocks = 32;
// A jump over fewer passes costs more than running them: a look reads the CPU's registers and
// plans the jump, a pass is a few blocks.
constexpr std::uint64_t kFewestPassesWorthAJump = 4;

// Memory that stays as it is while the image runs: its flash (the slot, TaveloOS's) and
// the low page. RAM may change under a debugger's hand or a watchpoint may see its reads.
bool constantMemory(std::uint32_t address, unsigned size) {
    return map::kSlot.contains(address, size) || map::kHostFlash.contains(address, size) ||
           map::kLowPage.contains(address, size);
}

}  // namespace

// What the fast-forward sees of the machine, for one look at a loop's head: the status
// register is asked once (asking brings its peripheral up to the present, as the read would),
// however often the look needs it.
class Machine::PollView final : public fast_forward::MachineView {
public:
    explicit PollView(Machine& machine) : m_(machine) {}
    // The register was asked already at this look: its answer stands for the whole look.
    void asked(std::uint32_t address, unsigned size, const std::optional<ReadRepeat>& repeat) {
        asked_ = true;
        address_ = address;
        size_ = size;
        horizon_ = horizonOf(repeat);
    }

    std::optional<std::uint32_t> constantLoad(std::uint32_t address, unsigned size) const override {
        if (!constantMemory(address, size)) return std::nullopt;
        const auto bytes = m_.memory_.bytesOf({address, size});
        std::uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
        return value;
    }
    bool isPeripheral(std::uint32_t address) const override { return m_.bus_.peripheralAt(address) != nullptr; }
    std::optional<fast_forward::StatusHorizon> status(std::uint32_t address, unsigned size) const override {
        if (!asked_ || address != address_ || size != size_) {
            asked_ = true;
            address_ = address;
            size_ = size;
            horizon_ = ask(address, size);
        }
        return horizon_;
    }

private:
    std::optional<fast_forward::StatusHorizon> ask(std::uint32_t address, unsigned size) const {
        std::optional<ReadRepeat> repeat;
        try {
            repeat = m_.bus_.repeatRead(address, size);
        } catch (...) {
            return std::nullopt;  // the read itself will report what is wrong
        }
        return horizonOf(repeat);
    }
    std::optional<fast_forward::StatusHorizon> horizonOf(const std::optional<ReadRepeat>& repeat) const {
        if (!repeat) return std::nullopt;
        fast_forward::StatusHorizon horizon{repeat->value, repeat->reads, kNever};
        if (repeat->beforePicoseconds != ReadRepeat::kUnbounded) {
            const std::uint64_t at = m_.clock_.instructionsAt(repeat->beforePicoseconds);
            horizon.beforeInstruction = at == VirtualClock::kNever ? kNever : at;
        }
        return horizon;
    }

    Machine& m_;
    mutable bool asked_ = false;
    mutable std::uint32_t address_ = 0;
    mutable unsigned size_ = 0;
    mutable std::optional<fast_forward::StatusHorizon> horizon_;
};

void Machine::fastForwardPolls(std::uint32_t head) {
    if (failure_ || stopRequested_.load(std::memory_order_relaxed)) return;
    // The loop met last at this head polls a register about to change (a byte arriving): too
    // few passes for a jump, whichever loop this is, before any register of the CPU is read.
    // (With a pass being noted, the look goes on: it ends the noting. After a look that
    // jumped, the next is likely to jump too, and asks the status as part of the plan.)
    // Made at every byte a wait takes: the register's peripheral is asked directly.
    if (!recordingLoop_ && !lookJumped_) {
        if (const auto polled = pollForward_->lastStatusAt(head)) {
            PolledStatus& status = polledStatus_;
            if (status.address != polled->first || status.size != polled->second || !status.peripheral)
                status = {polled->first, polled->second, bus_.peripheralAt(polled->first),
                          polled->first % map::kPeripheralBlockSize};
            std::optional<ReadRepeat> asked;
            if (status.peripheral) {
                try {
                    asked = status.peripheral->repeatRead(status.offset, status.size);
                } catch (...) {
                    asked.reset();  // the read itself will report what is wrong
                }
            }
            if (asked && asked->reads < kFewestPassesWorthAJump + (options_.blocks ? 1 : 0)) return;
            return lookAtLoopHead(head, &asked);
        }
    }
    lookAtLoopHead(head, nullptr);
}

void Machine::lookAtLoopHead(std::uint32_t head, const std::optional<ReadRepeat>* asked) {
    PollView view(*this);
    if (asked) view.asked(polledStatus_.address, polledStatus_.size, *asked);
    // LR names the loop. After a look that jumped, the next is likely to jump too: the
    // registers of the loop met last at this head come with LR in one request. Otherwise LR
    // comes alone, for most such looks end before any other register is needed (the status
    // about to change: a byte arriving); the plan reads the rest. Either way the look decides
    // the same.
    fast_forward::Cpu cpu;
    std::uint16_t read = 1u << 14;
    if (lookJumped_) {
        read |= pollForward_->registersAt(head);
        readCore(read, cpu.r, cpu.xpsr);
    } else {
        cpu.r[14] = runnerCpu_ ? runnerCpu_->r[14] : engine_->reg(UC_ARM_REG_LR);
    }
    lookJumped_ = false;
    const LoopKey key{head, cpu.r[14]};
    // With an observer, the pass before a jump is noted first (one more pass than otherwise).
    const bool noted = recordingLoop_ && recordedLoop_ == key;
    fast_forward::Bounds bounds;
    bounds.fewestPasses = kFewestPassesWorthAJump + (options_.blocks && !noted ? 1 : 0);
    bounds.instructions = counter_.total();
    // A pulse may fall inside the passes: it is served behind them (pulseIfDue), as it is
    // behind calls repeated at once.
    bounds.attentionAt = imageLimitsAt_.load(std::memory_order_relaxed);
    if (debug_) bounds.instructionsLeft = debug_->instructionsBeforeLook();
    const auto refuse = [&] {
        if (noted) recordingLoop_ = false;  // the pass noted leads nowhere now
    };
    // A loop is proved polling one register, the one its head block reads: a status register
    // that repeats for fewer passes than are worth a jump makes no jump, so the head is not
    // looked at further. Many waits for a byte are that short. A register that does not repeat
    // at all is left to the plan, which refuses the loop and says why. (Back at the head of
    // the loop met last, another register was read last: that loop's own is asked instead.)
    if (head == watchedHead_) {
        const auto ahead = view.status(watchedRead_.first, watchedRead_.second);
        if (ahead && ahead->reads < bounds.fewestPasses) return refuse();
    }
    if (!pollForward_->mayJump(head, cpu.r[14], bounds, view)) return refuse();
    // xPSR comes with any batch; LR alone leaves it to be read.
    if (const auto needed = static_cast<std::uint16_t>(pollForward_->registersFor(head, cpu.r[14]) & ~read);
        needed != 0 || read == 1u << 14)
        readCore(needed, cpu.r, cpu.xpsr);

    const fast_forward::Jump* jump = nullptr;
    try {
        jump = pollForward_->plan(head, cpu, bounds, view);
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    if (!jump) return refuse();
    if (debug_ && !debug_->mayPass(*jump->path)) return;
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>* blocks = nullptr;
    if (options_.blocks) {
        // An observer is told of every block, the passes accounted too, so their blocks are
        // noted in one pass first: in every wait, never from what an earlier one noted, so
        // that what the observer is told does not depend on the loops the machine met before
        // (a run from a snapshot reports as it did the first time, however often the machine
        // ran since).
        if (!noted) {
            recordingLoop_ = true;
            recordedLoop_ = key;
            recordedBlocks_.clear();
            return;
        }
        recordingLoop_ = false;
        unsigned covered = 0;
        for (const auto& [address, size] : recordedBlocks_) {
            if (covered >= jump->path->size() || (*jump->path)[covered] != address) return;
            covered += countThumbInstructions(memory_.bytesOf({address, size}));
        }
        if (covered != jump->path->size()) return;
        blocks = &recordedBlocks_;
    }

    // The registers as the last pass leaves them (the PC stays at the head, SP is untouched),
    // in one request.
    std::uint16_t changed = 0;
    for (unsigned bits = jump->writes & ~(1u << 13); bits != 0; bits &= bits - 1) {
        const auto r = static_cast<unsigned>(std::countr_zero(bits));
        if (jump->end.r[r] != cpu.r[r]) changed |= static_cast<std::uint16_t>(1u << r);
    }
    writeCore(changed, jump->end.r, jump->end.xpsr != cpu.xpsr ? &jump->end.xpsr : nullptr);

    if (recordingCalls_) repeat_->spoil();  // its reads are counted, not recorded
    const std::uint64_t firstRead = counter_.total();
    const std::uint64_t instructions = jump->passes * jump->instructionsPerPass;
    counter_.add(instructions);
    try {
        bus_.readsRepeated(jump->statusAddress, jump->statusSize, jump->statusValue, jump->passes, firstRead,
                           jump->instructionsPerPass);
        if (blocks) {
            tellBlocks();
            for (const auto& [address, size] : *blocks) options_.blocks->onBlock(address, size, jump->passes);
        }
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    if (debug_) debug_->instructionsPassed(jump->passes * jump->carriedOutPerPass);
    pollForward_->counted(*jump);
    lookJumped_ = true;
    loopHead_ = head;
    pulseIfDue();
}

void Machine::pulseIfDue() {
    if (!pulse_ || executed() < nextPulse_) return;
    if (runPulse()) refreshAttention();
}

bool Machine::runPulse() {
    nextPulse_ = executed() + pulseInterval_;
    try {
        pulse_();
    } catch (...) {
        fail(std::current_exception());
        return false;
    }
    return true;
}

void Machine::blockDecoded(std::uint32_t address, std::uint32_t size) {
    counter_.countBlock(address, size);
    if (runner_) runner_->forgetBlock(address);  // the CPU cut it otherwise: proved anew
    lastBlock_ = address;
    lastBlockSize_ = size;
    if (options_.blocks && batch_.add(address, size)) tellBlocks();
    blockDue(address, size);
}

void Machine::blockDue(std::uint32_t address, std::uint32_t size) {
    if (address == watchedHead_ || address == loopHead_ || recordingLoop_) blockWork(address, size);
    if (counter_.total() >= imageAttentionAt_.load(std::memory_order_relaxed)) attention();
}

void Machine::blockWork(std::uint32_t address, std::uint32_t size) {
    if (address == watchedHead_ || address == loopHead_) fastForwardPolls(address);
    if (recordingLoop_) recordLoopBlock(address, size);
}

void Machine::forgetCode() {
    counter_.forgetBlocks();
    if (pollForward_) pollForward_->forget();
    if (runner_) runner_->forget();
    recordingLoop_ = false;
    watchedHead_ = loopHead_ = 1;
    if (repeat_) repeat_->abandon();
}

void Machine::recordLoopBlock(std::uint32_t address, std::uint32_t size) {
    if (recordedBlocks_.size() >= kMaxLoopBlocks) {
        recordingLoop_ = false;  // not a short loop
        return;
    }
    recordedBlocks_.emplace_back(address, size);
}

}  // namespace beamdraw::emu
