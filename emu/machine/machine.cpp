#include "emu/machine/machine.h"

#include "emu/fast_forward/block_runner.h"
#include "emu/fast_forward/call_repeat.h"
#include "emu/fast_forward/poll_fast_forward.h"
#include "emu/hooks/debug_support.h"
#include "emu/machine/hex.h"
#include "emu/hooks/machine_hooks.h"
#include "emu/machine/thumb_decoder.h"
#include "emu/machine/unicorn_engine.h"

#include <algorithm>
#include <stdexcept>

namespace beamdraw::emu {

namespace map = memory_map;

namespace {

// The CPU's page: the granule of mapping and of memory protection.
constexpr std::uint32_t kPage = map::kEnginePage;

bool overlaps(const map::Range& range, std::uint32_t page) {
    return range.size > 0 && range.base < std::uint64_t{page} + kPage && range.end() > page;
}

bool covers(const map::Range& range, std::uint32_t page) { return range.contains(page, kPage); }

}  // namespace

// RAM pages the image owns nothing in are mapped read-only, so a wild write there stops at
// once (the fault path names it). Pages it owns in part are mapped read-only as well, and a
// hook lets through each write the guard allows (guardedRamStore): their loads cost what a
// load of memory costs, and a store little more than a plain one. Pages it owns whole are
// plain memory. With ownedRamThroughIo both go through the I/O path instead (each store into
// a page owned in part checked there), the data's pages plain all the same with dataRamPlain.
void Machine::layOutGuardedRam(MappedMemory::Region& ram) {
    const map::Range& range = ram.layout.range;
    enum class Kind { ReadOnly, Plain, Io, Checked, CheckedIo };
    auto kindOf = [&](std::uint32_t page) {
        const bool owned = covers(guard_.imageData(), page) || covers(map::kHostStack, page);
        const bool partly = overlaps(guard_.imageData(), page) || overlaps(map::kHostStack, page);
        const bool data = covers(guard_.imageData(), page) && !overlaps(map::kHostStack, page);
        if (owned) return options_.ownedRamThroughIo && !(data && options_.dataRamPlain) ? Kind::Io : Kind::Plain;
        if (partly) return options_.ownedRamThroughIo ? Kind::CheckedIo : Kind::Checked;
        return Kind::ReadOnly;
    };
    for (std::uint32_t first = range.base; first < range.end();) {
        const Kind kind = kindOf(first);
        std::uint32_t last = first + kPage;
        while (last < range.end() && kindOf(last) == kind) last += kPage;
        std::uint8_t* bytes = ram.bytes.data() + (first - range.base);
        if (kind == Kind::ReadOnly || kind == Kind::Plain || kind == Kind::Checked) {
            const std::uint32_t perms = UC_PROT_READ | (kind == Kind::Plain ? UC_PROT_WRITE : 0);
            plainMaps_.push_back({first, last - first, perms, bytes});
            if (kind == Kind::Plain) plainRam_.push_back({first, last - first});
            if (kind == Kind::Checked) checkedRam_.push_back({first, last - first});
        } else {
            ioRam_.push_back(std::make_unique<IoRam>(IoRam{this, first, last - first, bytes, kind == Kind::CheckedIo}));
        }
        first = last;
    }
}

Machine::Machine(const ElfImage& image, HostServices& host, MachineOptions options)
    : image_(image),
      host_(host),
      options_(options),
      guard_(image_),
      counter_(memory_.bytesOf(map::kSlot), map::kSlot.base),
      clock_(counter_, Rcc::kOscillatorHz),
      bus_([this] { return counter_.total(); }),
      engine_(std::make_unique<UnicornEngine>()) {
    load();
    for (auto& region : memory_.regions()) {
        if (region.layout.range.base == map::kRam.base) ramBytes_ = region.bytes.data();
        if (region.layout.range.base == map::kSlot.base) slotBytes_ = region.bytes.data();
    }
    layOutMemory();
    if (options_.debugger) {
        debug_ = std::make_unique<DebugSupport>(*options_.debugger, *engine_, memory_, bus_,
                                                [this](std::exception_ptr e) { fail(std::move(e)); });
    }
    if (options_.pollFastForward)
        pollForward_ = std::make_unique<fast_forward::PollFastForward>(memory_.bytesOf(map::kSlot), map::kSlot.base);
    if (options_.runBlocks && !options_.debugger && !options_.precisePc)
        runner_ = std::make_unique<fast_forward::BlockRunner>(memory_.bytesOf(map::kSlot), map::kSlot.base);
    // Plain RAM's stores go unseen: a repeat is then proved by its contents (a page or two).
    if (options_.idleSkip && !options_.debugger && options_.guardRamWrites && plainRam_.size() <= 2 &&
        [&] {
            std::uint64_t bytes = 0;
            for (const auto& range : plainRam_) bytes += range.size;
            return bytes <= 4 * kPage;
        }())
        repeat_ = std::make_unique<fast_forward::CallRepeat>(options_.blocks != nullptr);
    attachEngine();
    rcc_.onClockChange([this] { clock_.retune(rcc_.sysclkHz()); });
    rcc_.hostWrite(Rcc::APB2ENR, Rcc::IOPAEN);
}

Machine::~Machine() = default;


void Machine::load() {
    for (const auto& segment : image_.segments()) memory_.store(segment.physicalAddress, segment.bytes);
    for (unsigned slot = 0; slot < map::kServiceSlots; ++slot) {
        const std::uint32_t stub = map::kServiceStubs.base + 2 * slot;
        memory_.store16(stub, map::kThumbBxLr);
        memory_.store32(map::kServiceTable.base + 4 * slot, stub | 1);
    }
    for (std::size_t i = 0; i < map::kHostLoopCode.size(); ++i)
        memory_.store16(map::kHostLoop.base + 2 * static_cast<std::uint32_t>(i), map::kHostLoopCode[i]);
    memory_.store32(map::kServiceTablePointer, map::kServiceTable.base);
}

void Machine::layOutMemory() {
    for (auto& region : memory_.regions()) {
        const auto& layout = region.layout;
        if (layout.writable && options_.guardRamWrites) {
            layOutGuardedRam(region);
            continue;
        }
        const std::uint32_t perms = UC_PROT_READ | (layout.writable ? UC_PROT_WRITE : 0) |
                                    (layout.executable ? UC_PROT_EXEC : 0);
        if (layout.range.base == map::kHostFlash.base) {
            // Only the host's code page runs; the service table and the constants do not.
            const map::Range parts[] = {{map::kHostFlash.base, map::kHostCode.base - map::kHostFlash.base},
                                        map::kHostCode,
                                        {static_cast<std::uint32_t>(map::kHostCode.end()),
                                         static_cast<std::uint32_t>(map::kHostFlash.end() - map::kHostCode.end())}};
            for (const map::Range& part : parts)
                plainMaps_.push_back({part.base, part.size,
                                      part.base == map::kHostCode.base ? perms : std::uint32_t{UC_PROT_READ},
                                      region.bytes.data() + (part.base - layout.range.base)});
            continue;
        }
        plainMaps_.push_back({layout.range.base, layout.range.size, perms, region.bytes.data()});
    }
    bus_.attach(map::kRccBase, rcc_);
    bus_.attach(map::kGpioABase, gpioA_);
    bus_.attach(map::kGpioDBase, gpioD_);
    bus_.attach(map::kUsart1Base, usart1_);
    for (std::uint32_t page : bus_.pages()) {
        auto mmio = std::make_unique<MmioPage>(MmioPage{this, page});
        unsigned held = 0;
        for (std::uint32_t block = page; block < page + 0x1000; block += map::kPeripheralBlockSize) {
            if (Peripheral* peripheral = bus_.peripheralAt(block)) {
                ++held;
                mmio->only = peripheral;
                mmio->onlyOffset = block - page;
            }
        }
        if (held != 1) mmio->only = nullptr;
        mmioPages_.push_back(std::move(mmio));
    }
    noteRamLayout();
}

// Maps the memory laid out and adds every hook: on a new engine, and on each renewed one.
void Machine::attachEngine() {
    uc_engine* uc = engine_->get();
    auto mapPlain = [&](bool ram) {
        for (const PlainMap& plain : plainMaps_)
            if (map::kRam.contains(plain.base) == ram)
                check(uc_mem_map_ptr(uc, plain.base, plain.size, plain.perms, plain.bytes),
                      "mapping " + std::string(map::regionName(plain.base)) + " at " + hex32(plain.base));
    };
    mapPlain(false);
    engine_->mapApart([&] { mapPlain(true); });
    // Before the machine's other hooks: a write it lets through reaches none of them.
    if (options_.guardRamWrites) {
        uc_hook handle;
        check(uc_hook_add(uc, &handle, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(guardedRamStoreHook), this,
                          map::kRam.base, map::kRam.end() - 1),
              "adding the guarded RAM hook");
    }
    MachineHooks::add(*this);
    for (std::uint32_t hint : steppedHints_) MachineHooks::stepOverHint(*this, hint);
}

// The engine is replaced by a fresh one holding the same CPU state: what the starts of the
// old one left behind (a block of translated code each) goes with it.
void Machine::renewEngine() {
    const CpuState state = engine_->state();
    engine_->renew();
    attachEngine();
    engine_->setState(state);
    startsOnEngine_ = 0;
}

int Machine::startEngine(std::uint32_t begin) {
    if (++startsOnEngine_ > options_.startsPerEngine) {
        renewEngine();
        startsOnEngine_ = 1;
    }
    return uc_emu_start(engine_->get(), begin, map::kEngineUntil, 0, 0);
}

CpuRegisters Machine::registers() const { return engine_->registers(); }

Descriptor Machine::descriptor() const {
    Descriptor d;
    d.titleAddress = read32(map::kDescriptor);
    d.initEntry = read32(map::kDescriptor + 4);
    d.handlerEntry = read32(map::kDescriptor + 8);
    d.fourth = read32(map::kDescriptor + 12);
    d.title = memory_.readCString(d.titleAddress, 64);
    return d;
}

namespace {

// A cycle of one call, for call().
class SingleCall : public CallCycle {
public:
    explicit SingleCall(const GuestCall& call) : call_(call) {}
    std::optional<GuestCall> next(std::optional<std::uint32_t> result) override {
        if (!started_) {
            started_ = true;
            return call_;
        }
        result_ = result;
        return std::nullopt;
    }
    std::optional<std::uint32_t> result() const { return result_; }

private:
    GuestCall call_;
    bool started_ = false;
    std::optional<std::uint32_t> result_;
};

}  // namespace

std::uint32_t Machine::call(std::uint32_t thumbAddress, std::initializer_list<std::uint32_t> arguments) {
    if (arguments.size() > 4)
        throw std::invalid_argument("Machine::call: at most four arguments go in registers (r0..r3), not " +
                                    std::to_string(arguments.size()));
    GuestCall guestCall{thumbAddress | 1, {}, static_cast<unsigned>(arguments.size())};
    std::copy(arguments.begin(), arguments.end(), guestCall.arguments.begin());
    return callEntry(guestCall);
}

std::uint32_t Machine::callEntry(const GuestCall& guestCall) {
    SingleCall single(guestCall);
    const RunEnd end = run(single);
    if (end == RunEnd::Stopped) {
        callActive_ = false;
        throw fault(FirmwareFault::Kind::EngineError, FirmwareFault::Access::None, 0, 0, 0,
                    "the run was stopped before the call returned", "");
    }
    return single.result().value_or(0);
}

Machine::RunEnd Machine::run(CallCycle& cycle) {
    if (running_)
        throw std::logic_error("Machine::run: the image is already running; a host service cannot call into "
                               "the image");
    struct Running {
        Machine& m;
        explicit Running(Machine& machine, CallCycle& cycle) : m(machine) {
            m.running_ = true;
            m.cycle_ = &cycle;
        }
        ~Running() {
            m.running_ = false;
            m.cycle_ = nullptr;
        }
    } running(*this, cycle);

    failure_ = nullptr;
    recordingCalls_ = false;
    if (repeat_ && !cycle.takesRepeats()) repeat_->abandon();
    refreshAttention();
    // A stopped run resumes where the CPU stopped; otherwise the host has the first turn.
    std::uint32_t begin = callActive_ ? engine_->reg(UC_ARM_REG_PC) | 1 : map::kHostTurn | 1;
    auto error = static_cast<uc_err>(startEngine(begin));
    // The engine stops at a wait hint (wfe, wfi, yield) it met for the first time; on this
    // device nothing is ever waited for, so it completes at once, as the architecture
    // allows: from now on a hook steps over it, and the run goes on behind it.
    while (!failure_ && (error == UC_ERR_OK || error == UC_ERR_INSN_INVALID) && stoppedAfterWaitHint(error)) {
        const std::uint32_t behindHint = engine_->reg(UC_ARM_REG_PC);
        MachineHooks::stepOverHint(*this, behindHint - 2);
        steppedHints_.push_back(behindHint - 2);
        begin = behindHint | 1;
        error = static_cast<uc_err>(startEngine(begin));
    }
    tellBlocks();  // the observer hears of every block before the run returns
    if (failure_ || error != UC_ERR_OK) {
        if (callActive_) finishCall();
        callActive_ = false;
        if (repeat_) repeat_->abandon();
        recordingCalls_ = false;
        if (failure_) std::rethrow_exception(failure_);
        FirmwareFault engineFault = faultFromEngine(error);
        if (debug_) debug_->faulted(engineFault);
        throw engineFault;
    }
    const std::uint32_t pc = engine_->reg(UC_ARM_REG_PC);
    if (pc == map::kHostLoopStop) return RunEnd::Finished;
    if (stopRequested_.exchange(false) || (callActive_ && clock_.now() >= deadline_)) {
        if (callActive_) lastCallInstructions_ = counter_.total() - callStart_;
        return RunEnd::Stopped;
    }
    if (callActive_) finishCall();
    callActive_ = false;
    throw fault(FirmwareFault::Kind::EngineError, FirmwareFault::Access::None, 0, 0, 0,
                "the CPU stopped before the call returned", "");
}

bool Machine::stoppedAfterWaitHint(int error) const {
    const std::uint32_t pc = engine_->reg(UC_ARM_REG_PC);
    if (pc == map::kHostLoopStop || stopRequested_.load() || !map::kSlot.contains(pc - 2, 2)) return false;
    // A hint already stepped over does not stop the engine: this is a stop behind it (the deadline).
    if (std::find(steppedHints_.begin(), steppedHints_.end(), pc - 2) != steppedHints_.end()) return false;
    if (!(engine_->reg(UC_ARM_REG_XPSR) & kThumbStateBit)) return false;
    const auto bytes = memory_.read(pc - 2, 2);
    const auto before = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    // wfi halts the engine (no error); wfe and yield end it as an invalid instruction.
    return error == UC_ERR_OK ? before == kThumbWfi : before == kThumbWfe || before == kThumbYield;
}

void Machine::requestStop() noexcept {
    stopRequested_.store(true);
    attentionAt_.store(0);
    imageAttentionAt_.store(0);
    imageLimitsAt_.store(0);
}

void Machine::setPulse(std::uint64_t instructions, std::function<void()> pulse) {
    pulseInterval_ = pulse ? std::max<std::uint64_t>(instructions, 1) : 0;
    pulse_ = std::move(pulse);
    nextPulse_ = pulse_ ? executed() + pulseInterval_ : kNever;
    refreshAttention();
}

void Machine::setInstructionBudget(std::uint64_t instructions) {
    options_.instructionBudget = instructions;
    refreshAttention();
}

void Machine::setCallTimeLimit(std::uint64_t picoseconds) {
    callTimeLimit_ = picoseconds;
    refreshAttention();
}

void Machine::setDeadline(std::uint64_t picoseconds) {
    deadline_ = picoseconds;
    refreshAttention();
}

void Machine::restartCallLimits() {
    // The limits only move later: the machine looks once more at the point it had set, finds
    // nothing due there and sets the next from the new start (a call taking a byte after
    // byte restarts them at every one).
    callStartExecuted_ = executed();
    callStartTime_ = clock_.now();
}

void Machine::startCall(const GuestCall& guestCall) {
    const auto& a = guestCall.arguments;
    const auto sp = static_cast<std::uint32_t>(map::kHostStack.end());
    // The registers no argument goes in keep what they hold, as on the device.
    if (guestCall.argumentCount == 0)
        engine_->setRegs<2>({UC_ARM_REG_SP, UC_ARM_REG_R4}, {sp, guestCall.entry});
    else
        engine_->setRegs<6>({UC_ARM_REG_SP, UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4},
                            {sp, a[0], a[1], a[2], a[3], guestCall.entry});
    callActive_ = true;
    callStart_ = counter_.total();
    callStartExecuted_ = executed();
    callStartTime_ = clock_.now();
    refreshAttention();
}

void Machine::finishCall() { lastCallInstructions_ = counter_.total() - callStart_; }

std::uint64_t Machine::instructionsUntil(std::uint64_t picoseconds) const {
    const std::uint64_t at = clock_.instructionsAt(picoseconds);
    return at == VirtualClock::kNever ? kNever : at - counter_.total();
}

namespace {

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > Machine::kNever - b ? Machine::kNever : a + b; }

}  // namespace

void Machine::refreshAttention() {
    if (stopRequested_.load()) {
        attentionAt_.store(0);
        imageAttentionAt_.store(0);
        imageLimitsAt_.store(0);
        return;
    }
    const std::uint64_t now = executed();
    std::uint64_t limits = kNever;
    if (callActive_) {
        // Instruction time only: host instructions and service time make the count come
        // sooner, never later, and attention() looks at the real figures.
        limits = saturatingAdd(callStartExecuted_, saturatingAdd(options_.instructionBudget, 1));
        const std::uint64_t limitEnds = callTimeLimit_ != 0 ? saturatingAdd(callStartTime_, callTimeLimit_) : kNever;
        if (const std::uint64_t until = std::min(limitEnds, deadline_); until != kNever)
            limits = std::min(limits, saturatingAdd(now, instructionsUntil(until)));
    }
    const std::uint64_t at = std::min(nextPulse_, limits);
    // Stores in one total order with requestStop()'s: a stop asked meanwhile is not undone.
    attentionAt_.store(at);
    imageAttentionAt_.store(at - std::min(at, hostInstructions_));
    imageLimitsAt_.store(limits - std::min(limits, hostInstructions_));
    if (stopRequested_.load()) {
        attentionAt_.store(0);
        imageAttentionAt_.store(0);
        imageLimitsAt_.store(0);
    }
}

std::uint32_t Machine::symbolAddress(std::string_view name) const {
    const auto found = image_.symbol(name);
    if (!found)
        throw std::out_of_range("the image has no symbol '" + std::string(name) + "' (image " +
                                image_.path().string() + ")");
    return found->value;
}

std::vector<std::uint8_t> Machine::readSymbol(std::string_view name) const {
    const auto found = image_.symbol(name);
    if (!found)
        throw std::out_of_range("the image has no symbol '" + std::string(name) + "' (image " +
                                image_.path().string() + ")");
    return memory_.read(found->value, found->size);
}

void Machine::fail(std::exception_ptr failure) noexcept {
    if (!failure_) failure_ = std::move(failure);
    uc_emu_stop(engine_->get());
}

FirmwareFault Machine::fault(FirmwareFault::Kind kind, FirmwareFault::Access access, std::uint64_t address,
                             unsigned size, std::uint64_t value, std::string detail, std::string advice) const {
    FirmwareFault::Details d;
    d.kind = kind;
    d.access = access;
    d.address = static_cast<std::uint32_t>(address);
    d.size = size;
    d.value = value;
    d.registers = runnerCpu_ ? runnerRegisters() : engine_->registers();
    // The debugger's code hook keeps the PC exact as precisePc's does.
    const bool exactPc = options_.precisePc || debug_;
    if (!exactPc && (access == FirmwareFault::Access::Read || access == FirmwareFault::Access::Write))
        locateFaultingInstruction(d);
    d.where = image_.describeAddress(d.registers.pc);
    d.detail = std::move(detail);
    d.advice = std::move(advice);
    return FirmwareFault(std::move(d));
}

}  // namespace beamdraw::emu

namespace beamdraw::emu {

void Machine::locateFaultingInstruction(FirmwareFault::Details& d) const {
    if (lastBlockSize_ == 0 || !map::kSlot.contains(lastBlock_, lastBlockSize_)) return;
    const auto block = memory_.bytesOf({lastBlock_, lastBlockSize_});
    const auto found =
        instructionsAccessing(block, lastBlock_, d.access == FirmwareFault::Access::Write, d.address, d.size);
    d.registers.pc = found.empty() ? lastBlock_ : found.front();
    if (found.size() == 1) return;
    const std::string blockText = "the block " + hex32(lastBlock_) + ".." + hex32(lastBlock_ + lastBlockSize_ - 1);
    if (found.empty()) {
        d.pcNote = blockText + " shows no load or store that fits; pc is the block's first instruction";
        return;
    }
    std::string list;
    for (std::uint32_t pc : found) list += (list.empty() ? "" : ", ") + hex32(pc);
    d.pcNote = "one of " + list + " in " + blockText + " (MachineOptions::precisePc names the exact one)";
}

}  // namespace beamdraw::emu
