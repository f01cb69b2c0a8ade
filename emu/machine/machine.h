// The device with a firmware image in its application slot, run on an emulated Cortex-M3.
//
// A Machine maps the device's memory, loads the image, lays out TaveloOS's service table
// (each slot a stub the machine intercepts and hands to HostServices) and the word at 0x100,
// and runs functions of the image on the host's stack, as TaveloOS calls the descriptor's
// entries. It starts as TaveloOS hands the device to an application: system clock at reset
// (HSI, 8 MHz) and port A's clock on (RCC APB2ENR IOPAEN).
//
// The host's cycle of calls (call the handler, look at its result, call it again) runs inside
// the CPU: a few instructions of host code call each entry in turn, and between two calls a
// code hook hands the processor to a CallCycle, so one emulation start serves any number of
// calls (run()); call() makes a single one (a start each: the machine moves to a fresh engine
// now and then, so that memory stays bounded however often it is called). Limits hold per
// call: an instruction budget, a length in device time, and a moment of device time at which
// the run stops.
//
// What repeats exactly is accounted at once instead of run, as running it would leave the
// machine (emu/fast_forward/): the passes of a loop polling a status register it finds
// unchanged, and handler calls that repeat while nothing outside changes. A snapshot takes
// the machine back to a moment between two calls (emu/machine/machine_snapshot.h).
//
// Every run is watched: an access outside mapped memory, a write into flash or into RAM the
// image does not own, a fetch from RAM, an instruction the M3 lacks, a bad peripheral register
// or a call that never returns stops the run with a FirmwareFault. An exception thrown by a
// host service stops the run and is rethrown by call() unchanged.
//
// Machines share nothing: any number may exist at once. After a fault a machine may still be
// called, but its RAM and peripherals hold whatever the faulting run left.
#pragma once

#include "emu/loader/elf_image.h"
#include "emu/machine/firmware_fault.h"
#include "emu/peripherals/gpio.h"
#include "emu/machine/host_services.h"
#include "emu/clock/instruction_counter.h"
#include "emu/memory/mapped_memory.h"
#include "emu/memory/memory_map.h"
#include "emu/peripherals/peripheral_bus.h"
#include "emu/peripherals/rcc.h"
#include "emu/peripherals/usart.h"
#include "emu/clock/virtual_clock.h"
#include "emu/fast_forward/block_runner.h"
#include "emu/hooks/block_batch.h"
#include "emu/memory/write_guard.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct uc_struct;

namespace beamdraw::emu {

namespace fast_forward {
class CallRepeat;
struct CallRecord;
class PollFastForward;
}
class Debugger;
class MachineSnapshot;
class DebugSupport;
class UnicornEngine;
struct MachineHooks;

struct MachineOptions {
    // Instructions one call may run before it counts as never returning.
    std::uint64_t instructionBudget = 50'000'000;
    // Stop on writes into RAM outside the image's data and the host stack. RAM pages (1 KiB)
    // the image owns nothing in are mapped read-only; pages it owns only in part are mapped
    // read-only too, and a hook lets through each write the guard allows (a load there costs
    // what a load of memory costs, a store a little more than a plain store).
    bool guardRamWrites = true;
    // The RAM the image owns whole (its data, the host stack) through the I/O path as well,
    // instead of as plain memory, and the pages it owns in part through it too, each store
    // checked there: no store of the image then takes the engine's path for plain stores,
    // which allocates and frees twice each time (dear under AddressSanitizer). Off: a plain
    // store costs about what a load and a store through the I/O path cost together (the
    // engine looks for translated code to throw away at each one; UnicornEngine::mapApart
    // keeps that short), a plain load next to nothing, and the stack pops what it pushed.
    bool ownedRamThroughIo = false;
    // With ownedRamThroughIo, the pages of the image's data it owns whole (the command
    // buffer, which the interpreter reads over and over and reception writes once a byte) plain
    // all the same: its loads then cost what a load of memory costs.
    bool dataRamPlain = true;
    // The CPU keeps its PC exact at every instruction, so a fault always names the faulting
    // instruction; it nearly doubles the cost of running the image. Without it the machine
    // finds the instruction from the block the fault happened in: the only load or store of
    // the block that fits the access, or, if several fit, the list of them in the report.
    bool precisePc = false;
    // A debugger (not owned) that may halt the CPU at breakpoints, watchpoints and steps and
    // sees every fault at its instruction (emu/debug_support.h). Its hook keeps the PC exact,
    // as precisePc does.
    Debugger* debugger = nullptr;
    // Sees every block of the image that runs (not owned; emu/hooks/block_observer.h).
    BlockObserver* blocks = nullptr;
    // After this many starts of the CPU the machine moves its CPU state into a fresh engine
    // (about 2 ms): a bound on whatever a start could leave behind in the engine. A start
    // translates nothing anew (the run ends through the host loop's hook, not at an end
    // address, whose code the engine would translate again after every start), so a machine
    // called any number of times stays in flat memory either way. The single-start run
    // (run()) starts once.
    std::uint64_t startsPerEngine = 8192;
    // A loop that polls a status register and finds it unchanged has its passes accounted
    // at once, exactly as running them would leave the machine (emu/fast_forward/
    // poll_fast_forward.h). Off, every pass runs on the CPU.
    bool pollFastForward = true;
    // Handler calls that repeat exactly are accounted at once where the run's cycle takes them
    // (CallCycle::repeat). Not with a debugger (its breakpoints and watchpoints must see every
    // call), nor without the write guard (guardRamWrites): to prove a call repeats the machine
    // sees every store through the I/O path, and compares the bytes of the few pages the CPU
    // writes plainly. Off, every call runs on the CPU.
    bool idleSkip = true;
    // Blocks of the image made only of operations the block runner knows run decoded on the
    // host instead of on the CPU, one after another, exactly as the CPU would run them
    // (emu/fast_forward/block_runner.h): the stores and peripheral reads of receiving a byte
    // cost several times less there. Not with a debugger or precisePc, which need the CPU at
    // every instruction. Off, every block runs on the CPU.
    bool runBlocks = true;
};

// The application's descriptor, the slot's first four words.
struct Descriptor {
    std::uint32_t titleAddress = 0;
    std::string title;
    std::uint32_t initEntry = 0;     // Thumb address (bit 0 set)
    std::uint32_t handlerEntry = 0;  // Thumb address (bit 0 set)
    std::uint32_t fourth = 0;
};

// One call the host makes into the image: the entry as the host found it (an address with bit
// 0 clear leaves Thumb state and faults, as on the processor), and up to four arguments.
struct GuestCall {
    std::uint32_t entry = 0;
    std::array<std::uint32_t, 4> arguments{};
    unsigned argumentCount = 0;  // 0: r0..r3 keep what they hold
};

// Idle skip: a call the machine found to repeat exactly. The last two calls of its entry made
// the same accesses and host calls, got the same answers, and left the machine (registers,
// RAM, peripherals) as they found it; so will every further one while the peripherals and
// the host answer alike (emu/fast_forward/call_repeat.h).
struct RepeatedCall {
    struct Service {
        ServiceCall call;
        std::uint32_t result = 0;
    };
    GuestCall call;
    std::uint32_t result = 0;        // r0 each repeat returns
    std::vector<Service> services;   // the host calls each repeat makes, in order
    std::uint64_t most = 0;          // repeats the machine allows (its limits, the peripherals')

    // Device time at service s of repeat j (j = 0: the call next() has just asked for), and
    // when repeat j returns; the cycle's steps between repeats adding what the last one did.
    std::uint64_t serviceTime(std::uint64_t j, std::size_t s) const;
    std::uint64_t returnTime(std::uint64_t j) const;

    // What the times are made of.
    VirtualClock::Frozen clock;
    std::uint64_t instructions = 0;   // counted when repeat 0 begins
    std::uint64_t cycleHostTime = 0;  // host time from one repeat's start to the next
    std::uint64_t callInstructions = 0, callHostTime = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> serviceAt;  // instructions, host time into a call
};

// The host's side of a run of calls (Machine::run). The machine hands it the processor before
// the first call and after each call returns; it says what to call next. It runs inside the
// CPU engine with the processor stopped between two instructions: it may read and change the
// machine (clock, peripherals, limits) and may throw, which ends the run (run() rethrows).
class CallCycle {
public:
    virtual ~CallCycle() = default;
    // result: r0 of the call that just returned (none before the first call). Returns the next
    // call, or nullopt to end the run.
    virtual std::optional<GuestCall> next(std::optional<std::uint32_t> result) = 0;

    // Idle skip, for a cycle that takes it (asked once a run): the call next() has just given
    // repeats exactly. The cycle accounts as many of its repeats as it can at once, at most
    // repeat.most: for each, the host's services (their time, their records, as if called),
    // and between each two the work of a step next(result) would have done, adding the same
    // device time as the step just made; the last repeat's result it gets from next() as
    // usual. It takes only as many as come before anything of its own changes (an input due,
    // a press, a change of speed, the end of the run). Returns how many (0: none; the machine
    // then runs the call).
    virtual bool takesRepeats() const { return false; }
    virtual std::uint64_t repeat(const RepeatedCall& repeat) {
        (void)repeat;
        return 0;
    }
};

class Machine {
public:
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};

    // How run() ended: the cycle asked for no more calls, or the run was stopped
    // (requestStop(), or the deadline passed) with the CPU at a block boundary; run() again
    // resumes exactly there.
    enum class RunEnd { Finished, Stopped };

    Machine(const ElfImage& image, HostServices& host, MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Reads the descriptor; throws GuestMemoryError if its title address is not mapped.
    Descriptor descriptor() const;

    // Runs the image's function at thumbAddress (bit 0 may be clear) on the host's stack until
    // it returns, and gives back its r0. Up to four arguments go in r0..r3. Throws
    // FirmwareFault, or a host service's exception.
    std::uint32_t call(std::uint32_t thumbAddress, std::initializer_list<std::uint32_t> arguments = {});
    // The descriptor's entries as they stand (bit 0 clear faults).
    std::uint32_t callInit() { return callEntry({descriptor().initEntry, {}}); }
    std::uint32_t callHandler() { return callEntry({descriptor().handlerEntry, {}}); }
    std::uint32_t callEntry(const GuestCall& call);

    // Runs calls as the cycle asks for them, all in one emulation start, until it asks for no
    // more or the run is stopped. Throws FirmwareFault, or the cycle's or a host service's
    // exception.
    RunEnd run(CallCycle& cycle);
    // The machine's state between two calls (not while it runs, nor in the middle of a call
    // a stop left), and back to it: a run from a restored snapshot goes exactly as it went
    // from there the first time (emu/machine/machine_snapshot.h). Throws std::logic_error
    // if a call is under way.
    void snapshot(MachineSnapshot& into) const;
    void restore(const MachineSnapshot& from);

    // Makes the running CPU stop at the next block boundary (run() returns Stopped); called
    // when nothing runs, the next run stops before its first block. Safe from any thread.
    void requestStop() noexcept;
    // Calls pulse about every `instructions` executed, inside calls too, so the host can look
    // at the outside world (a stop signal) while the image runs. It may call requestStop().
    // Where instructions are accounted at once (polls fast-forwarded, calls repeated), a pulse
    // that falls due among them comes once behind them.
    void setPulse(std::uint64_t instructions, std::function<void()> pulse);

    // Per call: the instructions it may execute (host code it reaches included), and its
    // length in device time (0: no limit); beyond either it is a BudgetExceeded fault.
    void setInstructionBudget(std::uint64_t instructions);
    std::uint64_t instructionBudget() const { return options_.instructionBudget; }
    void setCallTimeLimit(std::uint64_t picoseconds);
    // The current call counts its limits afresh from here (it is working, not stuck).
    void restartCallLimits();
    // Once device time reaches this inside a call, the run stops (kNever: no deadline).
    void setDeadline(std::uint64_t picoseconds);
    // Instructions of the image executed since construction, and in the last call.
    std::uint64_t instructions() const { return counter_.total(); }
    std::uint64_t lastCallInstructions() const { return lastCallInstructions_; }
    // Instructions executed anywhere: the image's and the host's own stubs and loop.
    std::uint64_t executed() const { return counter_.total() + hostInstructions_; }
    VirtualClock& clock() { return clock_; }
    // The CPU's registers as they stand (between calls: as the last call left them).
    CpuRegisters registers() const;

    Rcc& rcc() { return rcc_; }
    Gpio& gpioA() { return gpioA_; }
    Gpio& gpioD() { return gpioD_; }
    Usart& usart1() { return usart1_; }
    PeripheralBus& bus() { return bus_; }
    GuestMemory& memory() { return memory_; }
    const WriteGuard& writeGuard() const { return guard_; }
    // The debugger's hold on the CPU; null unless MachineOptions::debugger was given.
    DebugSupport* debug() { return debug_.get(); }
    // The poll fast-forward; null unless MachineOptions::pollFastForward.
    const fast_forward::PollFastForward* pollFastForward() const { return pollForward_.get(); }
    // The image's code was rewritten in flash (a debugger's load): what the machine learnt of
    // it goes (the blocks' instruction counts, the loops it proved, a repeat it proved).
    // Whoever rewrote it drops the CPU's translated code as well.
    void forgetCode();

    const ElfImage& image() const { return image_; }
    std::optional<Symbol> symbol(std::string_view name) const { return image_.symbol(name); }
    // The symbol's address; throws std::out_of_range naming it if the image lacks it.
    std::uint32_t symbolAddress(std::string_view name) const;
    // The symbol's bytes (as many as its size) as they are now in guest memory.
    std::vector<std::uint8_t> readSymbol(std::string_view name) const;
    std::uint32_t read32(std::uint32_t address) const { return memory_.read32(address); }
    std::uint32_t readSymbol32(std::string_view name) const { return read32(symbolAddress(name)); }

    // ---- The slot rewritten while the machine lives (a reload, a debugger's load) ----
    // Puts `slot` (the slot's whole 16 KiB) into the application slot. The CPU runs the new
    // bytes from its next block on: translated code and the instruction counts of the old
    // ones are dropped. With describedBy (the image the bytes are known to come from), its
    // symbols, data range (the write guard, and which RAM pages are checked) and build ID
    // become the machine's; without, the machine goes on describing them by the image it had.
    // Only while the CPU stands still between two instructions: between calls (the host's
    // turn) or halted by the debugger, which must then restart the block it halted in
    // (DebugSupport::codeChanged). The call under way, if any, is the caller's to abandon.
    // Throws std::invalid_argument if slot is not the slot's size.
    void rewriteSlot(std::span<const std::uint8_t> slot, const ElfImage* describedBy);

private:
    void remapGuardedRam();

    friend struct MachineHooks;

    static constexpr std::uint32_t kThumbStateBit = 1u << 24;  // xPSR T
    static constexpr std::uint16_t kThumbWfe = 0xBF20, kThumbWfi = 0xBF30, kThumbYield = 0xBF10;
    bool stoppedAfterWaitHint(int error) const;
    std::vector<std::uint32_t> steppedHints_;  // wait hints a hook now steps over

    void load();
    void layOutMemory();
    void attachEngine();
    void renewEngine();
    int startEngine(std::uint32_t begin);
    void hostTurn();
    void startCall(const GuestCall& call);
    void finishCall();
    [[gnu::noinline]] void attention();
    void refreshAttention();
    std::uint64_t instructionsUntil(std::uint64_t picoseconds) const;
    std::optional<FirmwareFault> limitFault() const;
    // Stops the CPU; the first failure of a run is the one call() reports.
    void fail(std::exception_ptr failure) noexcept;
    void failWith(const std::function<FirmwareFault()>& makeFault) noexcept;
    FirmwareFault fault(FirmwareFault::Kind kind, FirmwareFault::Access access, std::uint64_t address,
                        unsigned size, std::uint64_t value, std::string detail, std::string advice) const;
    FirmwareFault faultFromEngine(int error) const;
    FirmwareFault guardFault(std::uint64_t address, unsigned size, std::uint64_t value) const;
    void locateFaultingInstruction(FirmwareFault::Details& details) const;

    std::uint32_t peripheralRead(std::uint32_t address, unsigned size);
    void peripheralWrite(std::uint32_t address, unsigned size, std::uint32_t value);
    void serviceCall(std::uint32_t stubAddress);
    // The block hook: on the path of every block of the image, so kept to a count, a note of
    // the block (and, with an observer, of it in the batch the observer is told of) and one
    // test for what else is due, which is looked at out of line.
    // Inlined into the engine's hook (MachineHooks::block), its one caller, under the
    // sanitizers too: a call less at every block.
    [[gnu::always_inline]] void blockEntered(std::uint32_t address, std::uint32_t size) {
        if (!counter_.countKnownBlock(address, size)) [[unlikely]]
            return blockDecoded(address, size);
        lastBlock_ = address;
        lastBlockSize_ = size;
        if (options_.blocks && batch_.add(address, size)) [[unlikely]]
            tellBlocks();
        const bool due = counter_.total() >= imageAttentionAt_.load(std::memory_order_relaxed);
        if (address == watchedHead_ || address == loopHead_ || recordingLoop_ || due) [[unlikely]] {
            blockDue(address, size);
            if (due) return;  // the machine looked at what was due: the CPU runs the block
        }
        if (runner_ && !failure_) {
            const auto* runnable =
                runner_->runnable(address, size, [this, address] { return counter_.knownBlock(address).instructions; });
            if (runnable && runnable->dear()) runBlocks(*runnable);
        }
    }
    // From a block just entered (counted, noted) that the runner runs, the blocks that follow
    // it there (emu/machine/machine_block_running.cpp); the CPU goes on behind them.
    [[gnu::noinline]] void runBlocks(const fast_forward::RunnableBlock& first);
    class RunnerPort;
    std::unique_ptr<fast_forward::BlockRunner> runner_;
    // How each RAM page takes a store of the runner's (machine_block_running.cpp's Store), from
    // the layout the CPU has: noted when RAM is laid out.
    std::array<std::uint8_t, memory_map::kRam.size / memory_map::kEnginePage> ramStores_{};
    void noteRamLayout();
    std::uint8_t* ramBytes_ = nullptr;          // the RAM's and the slot's bytes, as the CPU maps them
    const std::uint8_t* slotBytes_ = nullptr;
    // The registers as the runner holds them while it runs blocks: a fault report's.
    fast_forward::RunnerCpu* runnerCpu_ = nullptr;
    std::uint32_t runnerXpsr_ = 0;  // xPSR as the run found it, but for the flags
    CpuRegisters runnerRegisters() const;
    // The CPU's registers wherever they are: in the engine, or with the runner while it runs
    // blocks (the poll fast-forward looks at a loop's head from either).
    void readCore(std::uint16_t which, std::array<std::uint32_t, 16>& values, std::uint32_t& xpsr) const;
    void writeCore(std::uint16_t which, const std::array<std::uint32_t, 16>& values, const std::uint32_t* xpsr);
    // A block entered for the first time (or with another size): counted once decoded.
    [[gnu::noinline]] void blockDecoded(std::uint32_t address, std::uint32_t size);
    // A block with work beyond counting (a poll loop's head, a loop's blocks to learn), or
    // something due.
    [[gnu::noinline]] void blockDue(std::uint32_t address, std::uint32_t size);
    void blockWork(std::uint32_t address, std::uint32_t size);
    // The blocks noted since the observer was last told: to it (and to the record of the call
    // under way), before the machine tells it anything else and before a run returns.
    [[gnu::noinline]] void tellBlocks();
    BlockBatch batch_;
    // A peripheral read: its block may be the head of a poll loop, polling that register.
    void peripheralReadIn(std::uint32_t address, unsigned size) {
        if (runner_) runner_->notePeripheralRead(lastBlock_);
        if (!pollForward_) return;
        watchedHead_ = lastBlock_;
        watchedRead_ = {address, size};
    }
    void fastForwardPolls(std::uint32_t head);
    // The look at a head past the first test (out of line: the first test is made at every
    // byte a wait takes, and ends most looks).
    // `asked`: the loop's status register as the first test found it (null: not asked).
    [[gnu::noinline]] void lookAtLoopHead(std::uint32_t head, const std::optional<ReadRepeat>* asked);
    // The status register of the loop met last, as its peripheral answers it (the bus
    // looked up once per register, not at every look).
    struct PolledStatus {
        std::uint32_t address = 0;
        unsigned size = 0;
        Peripheral* peripheral = nullptr;
        std::uint32_t offset = 0;
    };
    PolledStatus polledStatus_;
    // Whether the last look jumped (how the next reads the CPU's registers; no decision
    // depends on it).
    bool lookJumped_ = false;
    class PollView;
    // Idle skip: the record of the calls, while the run's cycle takes repeats.
    std::unique_ptr<fast_forward::CallRepeat> repeat_;
    bool recordingCalls_ = false;
    std::optional<std::uint32_t> resultToHand_;  // a repeat's result the cycle has yet to get
    std::uint64_t repeatCalls(const fast_forward::CallRecord& record, const GuestCall& call);
    RepeatedCall repeatScratch_;  // repeatCalls' buffers, kept
    std::vector<std::pair<std::pair<std::uint32_t, unsigned>, std::uint64_t>> readsPerCallScratch_;
    void recordRead(std::uint32_t address, unsigned size, std::uint32_t value);
    void recordLoopBlock(std::uint32_t address, std::uint32_t size);
    std::unique_ptr<fast_forward::PollFastForward> pollForward_;
    // The block of the last peripheral read (odd: none, as no block starts there) and the
    // read, and the head of the loop fast-forwarded last: the CPU comes back to it after the
    // pass that found the status changed (a byte taken), with another register read last.
    std::uint32_t watchedHead_ = 1, loopHead_ = 1;
    std::pair<std::uint32_t, unsigned> watchedRead_{};
    // With a block observer: the blocks of the pass before a jump, to report the passes by.
    using LoopKey = std::pair<std::uint32_t, std::uint32_t>;  // head, lr
    bool recordingLoop_ = false;
    LoopKey recordedLoop_{};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> recordedBlocks_;
    // Host code (a stub, the host loop) counts towards a call's budget too: a call looping
    // through a stub is stopped like any other.
    void hostCodeRan(unsigned instructions) {
        hostInstructions_ += instructions;
        if (executed() >= attentionAt_.load(std::memory_order_relaxed)) attention();
    }
    void invalidAccess(int type, std::uint64_t address, unsigned size, std::uint64_t value);
    void interrupt(std::uint32_t number);

    ElfImage image_;
    HostServices& host_;
    MachineOptions options_;
    MappedMemory memory_;
    WriteGuard guard_;
    InstructionCounter counter_;
    VirtualClock clock_;
    Rcc rcc_;
    Gpio gpioA_{"GPIOA"};
    Gpio gpioD_{"GPIOD"};
    Usart usart1_{"USART1"};
    PeripheralBus bus_;

    bool running_ = false;
    std::exception_ptr failure_;
    CallCycle* cycle_ = nullptr;
    // A call is under way (the host turn has not seen it return yet).
    bool callActive_ = false;
    std::uint64_t callStart_ = 0;          // image instructions when the call began
    std::uint64_t callStartExecuted_ = 0;  // executed() at the call's start (or restart)
    std::uint64_t callStartTime_ = 0;      // device time at the call's start (or restart)
    std::uint64_t callTimeLimit_ = 0;
    std::uint64_t deadline_ = kNever;
    std::uint64_t hostInstructions_ = 0;
    std::uint64_t pulseInterval_ = 0, nextPulse_ = kNever;
    std::function<void()> pulse_;
    // The block hook's one test: below this count of executed instructions nothing is due
    // (no limit, pulse or stop); at or above it the machine looks what is.
    std::atomic<std::uint64_t> attentionAt_{kNever};
    std::atomic<bool> stopRequested_{false};
    // The same as a count of the image's instructions alone (host instructions run since it
    // was set make it come a little late), for the block hook.
    std::atomic<std::uint64_t> imageAttentionAt_{kNever};
    // The same for the call's limits and the deadline alone (not the pulse, which looks only at
    // the world outside): how far a fast-forward may go before the machine must look.
    std::atomic<std::uint64_t> imageLimitsAt_{kNever};
    // A pulse that fell due while instructions were accounted at once: served now.
    void pulseIfDue();
    // Calls the pulse and sets the next; false once it failed (the run fails with it).
    bool runPulse();
    // The block of the image the CPU entered last: a memory fault happened inside it.
    std::uint32_t lastBlock_ = 0, lastBlockSize_ = 0;
    std::uint64_t lastCallInstructions_ = 0;

    struct MmioPage {
        Machine* machine;
        std::uint32_t base;
        // The page's only peripheral, reached without the bus while no one observes it (a
        // status poll is the hottest access of all); null if the page holds several.
        Peripheral* only = nullptr;
        std::uint32_t onlyOffset = 0;  // its base, from the page's
    };
    std::vector<std::unique_ptr<MmioPage>> mmioPages_;
    std::unique_ptr<DebugSupport> debug_;
    std::uint32_t pageRead(const MmioPage& page, std::uint32_t offset, unsigned size);
    void pageWrite(const MmioPage& page, std::uint32_t offset, unsigned size, std::uint32_t value);
    // RAM served through the I/O path: with ownedRamThroughIo, the pages the image owns whole,
    // and those it owns in part (checked: each store held to the write guard).
    struct IoRam {
        Machine* machine;
        std::uint32_t base;
        std::uint32_t size;
        std::uint8_t* bytes;
        bool checked;
    };
    std::vector<std::unique_ptr<IoRam>> ioRam_;
    // Memory the CPU reaches directly.
    struct PlainMap {
        std::uint32_t base, size, perms;
        std::uint8_t* bytes;
    };
    std::vector<PlainMap> plainMaps_;
    std::vector<memory_map::Range> plainRam_;  // RAM the CPU writes without the machine seeing it
    // RAM pages the image owns in part: read-only to the CPU, each write offered to
    // guardedRamStore, which lets it through where the guard allows it.
    std::vector<memory_map::Range> checkedRam_;
    // True: the store goes ahead. False: it is refused, and the machine's fault hook names it.
    bool guardedRamStore(std::uint64_t address, unsigned size, std::uint64_t value);
    static bool guardedRamStoreHook(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value,
                                    void* machine);
    void layOutGuardedRam(MappedMemory::Region& ram);
    std::uint64_t startsOnEngine_ = 0;
    void ioRamWrite(const IoRam& ram, std::uint32_t offset, unsigned size, std::uint64_t value);
    // The fault paths of ioRamWrite and pageRead (this one inside a handler of the exception
    // the peripheral threw), out of line: their closures would give the two hooks, which
    // every store and every register read goes through, a guarded stack frame in the
    // sanitizer build.
    [[gnu::noinline]] void refuseGuardedStore(std::uint32_t address, unsigned size, std::uint64_t value);
    [[gnu::noinline]] void failPeripheralRead(std::uint32_t address, unsigned size);
    // Last: the engine goes first, before the memory and models its callbacks reach.
    std::unique_ptr<UnicornEngine> engine_;
};

}  // namespace beamdraw::emu
