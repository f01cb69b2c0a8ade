// The machine's side of the poll fast-forward (emu/fast_forward/poll_fast_forward.h): what it
// lets the fast-forward see, and how it carries out a jump over the passes of a loop.
#include "emu/fast_forward/call_repeat.h"
#include "emu/fast_forward/poll_fast_forward.h"
#include "emu/hooks/block_observer.h"
#include "emu/hooks/debug_support.h"
#include "emu/machine/machine.h"
#include "emu/machine/thumb_decoder.h"
#include "emu/machine/unicorn_engine.h"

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

void Machine::fastForwardPolls(std::uint32_t head) {
    if (failure_ || stopRequested_.load(std::memory_order_relaxed)) return;
    fast_forward::Cpu cpu;
    cpu.r[14] = engine_->reg(UC_ARM_REG_LR);
    const LoopKey key{head, cpu.r[14]};
    // A loop is proved polling one register, the one its head block reads: a status register
    // that repeats for fewer passes than are worth a jump (with an observer, one more before
    // the pass noted) makes no jump, so the head is not looked at. Many waits for a byte are
    // that short. A register that does not repeat at all is left to the plan, which refuses
    // the loop and says why.
    const bool noted = recordingLoop_ && recordedLoop_ == key;
    const std::uint64_t fewest = kFewestPassesWorthAJump + (options_.blocks && !noted ? 1 : 0);
    std::optional<ReadRepeat> ahead;
    try {
        ahead = bus_.repeatRead(watchedRead_.first, watchedRead_.second);
    } catch (...) {
        // the read itself will report what is wrong
    }
    if (ahead && ahead->reads < fewest) {
        if (noted) recordingLoop_ = false;  // the pass noted leads nowhere now
        return;
    }
    // The loop met last at this head needs a few registers; any other, all of them.
    const std::uint16_t needed = pollForward_->registersFor(head, cpu.r[14]);
    engine_->readCore(static_cast<std::uint16_t>(needed & ~(1u << 14)), cpu.r, cpu.xpsr);

    fast_forward::Bounds bounds;
    bounds.fewestPasses = fewest;
    bounds.instructions = counter_.total();
    bounds.attentionAt = imageAttentionAt_.load(std::memory_order_relaxed);
    if (debug_) bounds.instructionsLeft = debug_->instructionsBeforeLook();
    fast_forward::MachineView view;
    view.constantLoad = [this](std::uint32_t address, unsigned size) -> std::optional<std::uint32_t> {
        if (!constantMemory(address, size)) return std::nullopt;
        const auto bytes = memory_.read(address, size);
        std::uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
        return value;
    };
    view.isPeripheral = [this](std::uint32_t address) { return bus_.peripheralAt(address) != nullptr; };
    view.status = [this](std::uint32_t address, unsigned size) -> std::optional<fast_forward::StatusHorizon> {
        std::optional<ReadRepeat> repeat;
        try {
            repeat = bus_.repeatRead(address, size);
        } catch (...) {
            return std::nullopt;  // the read itself will report what is wrong
        }
        if (!repeat) return std::nullopt;
        fast_forward::StatusHorizon horizon{repeat->value, repeat->reads, kNever};
        if (repeat->beforePicoseconds != ReadRepeat::kUnbounded) {
            const std::uint64_t at = clock_.instructionsAt(repeat->beforePicoseconds);
            horizon.beforeInstruction = at == VirtualClock::kNever ? kNever : at;
        }
        return horizon;
    };

    std::optional<fast_forward::Jump> jump;
    try {
        jump = pollForward_->plan(head, cpu, bounds, view);
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    if (!jump) {
        if (noted) recordingLoop_ = false;
        return;
    }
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

    // The registers as the last pass leaves them (the PC stays at the head, SP is untouched).
    for (unsigned r = 0; r < 15; ++r) {
        if (r == 13 || jump->end.r[r] == cpu.r[r]) continue;
        engine_->setReg(r == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + static_cast<int>(r), jump->end.r[r]);
    }
    if (jump->end.xpsr != cpu.xpsr) engine_->setReg(UC_ARM_REG_XPSR, jump->end.xpsr);

    if (recordingCalls_) repeat_->spoil();  // its reads are counted, not recorded
    const std::uint64_t firstRead = counter_.total();
    const std::uint64_t instructions = jump->passes * jump->instructionsPerPass;
    counter_.add(instructions);
    try {
        bus_.readsRepeated(jump->statusAddress, jump->statusSize, jump->statusValue, jump->passes, firstRead,
                           jump->instructionsPerPass);
        if (blocks)
            for (const auto& [address, size] : *blocks) options_.blocks->onBlock(address, size, jump->passes);
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    if (debug_) debug_->instructionsPassed(jump->passes * jump->carriedOutPerPass);
    pollForward_->counted(*jump);
}

void Machine::forgetCode() {
    counter_.forgetBlocks();
    if (pollForward_) pollForward_->forget();
    recordingLoop_ = false;
    watchedHead_ = 1;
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
