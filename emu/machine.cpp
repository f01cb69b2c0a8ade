/*
 * Runs functions of a firmware image on the emulated CPU and turns whatever goes wrong into an
 * exception. The constructor fills guest memory, maps it into the engine and attaches the
 * peripherals; after that call() wraps one function in a CallCycle and run() starts the engine in
 * the host loop, which takes its turns from that cycle. Failures raised while the engine runs are
 * parked in failure_ and thrown only once uc_emu_start has returned. The budget, time limit,
 * deadline, pulse and stop request are folded into one instruction count, attentionAt_, so
 * whatever changes one of them must bring that count up to date.
 */
#include "emu/machine.h"

#include "emu/debug_support.h"
#include "emu/hex.h"
#include "emu/machine_hooks.h"
#include "emu/thumb_decoder.h"
#include "emu/unicorn_engine.h"

#include <algorithm>
#include <stdexcept>

namespace beamdraw::emu {

namespace map = memory_map;

namespace {

constexpr std::uint32_t kPage = 0x1000;

// Both ranges are half-open, so a range ending exactly where the page starts does not overlap it,
// and an empty range overlaps nothing. The sum is 64-bit because page + kPage would wrap to 0 for
// the last page of the address space.
bool overlaps(const map::Range& range, std::uint32_t page) {
    return range.size > 0 && range.base < std::uint64_t{page} + kPage && range.end() > page;
}

// RAM pages the image owns nothing in are mapped read-only, so a wild write there stops at
// once; the pages it shares with TaveloOS stay writable and the guard hook checks them.
void mapGuardedRam(uc_engine* uc, MappedMemory::Region& ram, const WriteGuard& guard) {
    const map::Range& range = ram.layout.range;
    auto writable = [&](std::uint32_t page) {
        return overlaps(guard.imageData(), page) || overlaps(map::kHostStack, page);
    };
    // Neighbouring pages with the same permission become one mapping: writable, read-only,
    // read-only, writable gives three. The loop moves in whole pages, so the region's base and
    // size must be multiples of kPage.
    for (std::uint32_t first = range.base; first < range.end();) {
        std::uint32_t last = first + kPage;
        while (last < range.end() && writable(last) == writable(first)) last += kPage;
        const std::uint32_t perms = UC_PROT_READ | (writable(first) ? UC_PROT_WRITE : 0);
        // The engine works directly on ram.bytes rather than on a copy, so that buffer must
        // neither move nor be freed while the engine exists.
        check(uc_mem_map_ptr(uc, first, last - first, perms, ram.bytes.data() + (first - range.base)),
              "mapping RAM at " + hex32(first));
        first = last;
    }
}

}  // namespace

// guard_ and counter_ are built from the members image_ and memory_, so those must be declared
// before them. Guest memory is filled before it is mapped.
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
    mapMemory();
    if (options_.debugger) {
        // With precisePc set, fault() reports the PC register as it is and skips the search
        // through the last block.
        options_.precisePc = true;
        debug_ = std::make_unique<DebugSupport>(*options_.debugger, *engine_, memory_, bus_,
                                                [this](std::exception_ptr e) { fail(std::move(e)); });
    }
    MachineHooks::add(*this);
    rcc_.onClockChange([this] { clock_.retune(rcc_.sysclkHz()); });
    rcc_.hostWrite(Rcc::APB2ENR, Rcc::IOPAEN);
}

Machine::~Machine() = default;

// Writes go straight into the backing memory, so read-only guest regions can be filled too. The
// service stubs, table and host loop are stored after the segments and would win where they
// overlap.
void Machine::load() {
    for (const auto& segment : image_.segments()) memory_.store(segment.physicalAddress, segment.bytes);
    for (unsigned slot = 0; slot < map::kServiceSlots; ++slot) {
        // A stub is one 16-bit instruction and a table entry one 32-bit word: slot 3 has its stub
        // at offset 6 and its entry at offset 12. The entry has bit 0 set because an indirect
        // branch on a Cortex-M needs it to stay in Thumb state.
        const std::uint32_t stub = map::kServiceStubs.base + 2 * slot;
        memory_.store16(stub, map::kThumbBxLr);
        memory_.store32(map::kServiceTable.base + 4 * slot, stub | 1);
    }
    for (std::size_t i = 0; i < map::kHostLoopCode.size(); ++i)
        memory_.store16(map::kHostLoop.base + 2 * static_cast<std::uint32_t>(i), map::kHostLoopCode[i]);
    memory_.store32(map::kServiceTablePointer, map::kServiceTable.base);
}

void Machine::mapMemory() {
    uc_engine* uc = engine_->get();
    for (auto& region : memory_.regions()) {
        const auto& layout = region.layout;
        // A guarded RAM region is mapped piecewise and never executable; without the guard it is
        // mapped whole, with the permissions its layout gives.
        if (layout.writable && options_.guardRamWrites) {
            mapGuardedRam(uc, region, guard_);
            continue;
        }
        const std::uint32_t perms = UC_PROT_READ | (layout.writable ? UC_PROT_WRITE : 0) |
                                    (layout.executable ? UC_PROT_EXEC : 0);
        check(uc_mem_map_ptr(uc, layout.range.base, layout.range.size, perms, region.bytes.data()),
              "mapping " + std::string(layout.name));
    }
    bus_.attach(map::kRccBase, rcc_);
    bus_.attach(map::kGpioABase, gpioA_);
    bus_.attach(map::kGpioDBase, gpioD_);
    bus_.attach(map::kUsart1Base, usart1_);
    // Each page record is its own heap object, so its address stays the same while the vector
    // grows.
    for (std::uint32_t page : bus_.pages()) mmioPages_.push_back(std::make_unique<MmioPage>(MmioPage{this, page}));
}

// Reads guest memory at the time of the call, not the image file, so it shows the words as they
// stand now.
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
    // The first request hands out the call; the second brings its result and ends the cycle with
    // nullopt. If the run stops in between, result_ stays empty.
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
    // Setting bit 0 makes 0x4000 and 0x4001 call the same Thumb function.
    GuestCall guestCall{thumbAddress | 1, {}};
    std::copy(arguments.begin(), arguments.end(), guestCall.arguments.begin());
    return callEntry(guestCall);
}

std::uint32_t Machine::callEntry(const GuestCall& guestCall) {
    SingleCall single(guestCall);
    const RunEnd end = run(single);
    // A stopped run leaves callActive_ set so that it can be resumed. A single call is given up
    // instead, and clearing the flag makes the next run begin with the host's turn.
    if (end == RunEnd::Stopped) {
        callActive_ = false;
        throw fault(FirmwareFault::Kind::EngineError, FirmwareFault::Access::None, 0, 0, 0,
                    "the run was stopped before the call returned", "");
    }
    return single.result().value_or(0);
}

// Drives the cycle until the host loop reaches its stop address (Finished) or a stop request or
// the deadline interrupts it (Stopped). Any other ending throws. After Stopped, callActive_ tells
// the next run whether to continue in the middle of a call.
Machine::RunEnd Machine::run(CallCycle& cycle) {
    if (running_)
        throw std::logic_error("Machine::run: the image is already running; a host service cannot call into "
                               "the image");
    // The destructor clears running_ and cycle_ on the throwing paths as well, so a fault does not
    // lock the machine or leave a pointer to a dead cycle.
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
    refreshAttention();
    // A stopped run resumes where the CPU stopped; otherwise the host has the first turn.
    const std::uint32_t begin = callActive_ ? engine_->reg(UC_ARM_REG_PC) | 1 : map::kHostTurn | 1;
    // Bit 0 of the start address selects Thumb state. The two zeros switch off the engine's own
    // time and instruction limits.
    const uc_err error = uc_emu_start(engine_->get(), begin, map::kHostLoopStop, 0, 0);
    // failure_ is checked along with the error and rethrown first: fail() stops the engine, which
    // may then report success, and the stored exception says more than an engine code.
    if (failure_ || error != UC_ERR_OK) {
        if (callActive_) finishCall();
        callActive_ = false;
        if (failure_) std::rethrow_exception(failure_);
        FirmwareFault engineFault = faultFromEngine(error);
        if (debug_) debug_->faulted(engineFault);
        throw engineFault;
    }
    const std::uint32_t pc = engine_->reg(UC_ARM_REG_PC);
    if (pc == map::kHostLoopStop) return RunEnd::Finished;
    // exchange() consumes the request, so it stops one run only. callActive_ is left alone here
    // because the call is only suspended.
    if (stopRequested_.exchange(false) || (callActive_ && clock_.now() >= deadline_)) {
        if (callActive_) lastCallInstructions_ = counter_.total() - callStart_;
        return RunEnd::Stopped;
    }
    if (callActive_) finishCall();
    callActive_ = false;
    throw fault(FirmwareFault::Kind::EngineError, FirmwareFault::Access::None, 0, 0, 0,
                "the CPU stopped before the call returned", "");
}

// The flag is set before the count. refreshAttention() stores its count and then looks at the flag
// again, so whichever way the two interleave, the count ends at 0.
void Machine::requestStop() noexcept {
    stopRequested_.store(true);
    attentionAt_.store(0);
}

void Machine::setPulse(std::uint64_t instructions, std::function<void()> pulse) {
    // pulse is tested before it is moved from. An interval of 0 is raised to 1, and an empty
    // function turns the pulse off by putting nextPulse_ at kNever.
    pulseInterval_ = pulse ? std::max<std::uint64_t>(instructions, 1) : 0;
    pulse_ = std::move(pulse);
    nextPulse_ = pulse_ ? executed() + pulseInterval_ : kNever;
    refreshAttention();
}

void Machine::setInstructionBudget(std::uint64_t instructions) {
    options_.instructionBudget = instructions;
    refreshAttention();
}

// The limit is counted from the start of the call, and 0 means none. setDeadline() instead takes
// an absolute time of clock_, with kNever for none.
void Machine::setCallTimeLimit(std::uint64_t picoseconds) {
    callTimeLimit_ = picoseconds;
    refreshAttention();
}

void Machine::setDeadline(std::uint64_t picoseconds) {
    deadline_ = picoseconds;
    refreshAttention();
}

// Gives the current call a fresh budget and time limit. callStart_ is not touched, so
// lastCallInstructions_ still covers the whole call.
void Machine::restartCallLimits() {
    callStartExecuted_ = executed();
    callStartTime_ = clock_.now();
    refreshAttention();
}

// Every call starts with an empty host stack, as SP is put back to its top. The entry goes in r4
// because r0 to r3 carry the arguments. refreshAttention() comes last since it reads the starting
// figures set here.
void Machine::startCall(const GuestCall& guestCall) {
    engine_->setReg(UC_ARM_REG_SP, static_cast<std::uint32_t>(map::kHostStack.end()));
    for (int i = 0; i < 4; ++i) engine_->setReg(UC_ARM_REG_R0 + i, guestCall.arguments[static_cast<std::size_t>(i)]);
    engine_->setReg(UC_ARM_REG_R4, guestCall.entry);
    callActive_ = true;
    callStart_ = counter_.total();
    callStartExecuted_ = executed();
    callStartTime_ = clock_.now();
    refreshAttention();
}

void Machine::finishCall() { lastCallInstructions_ = counter_.total() - callStart_; }

// Converts the time left into clock cycles, rounded up: at 8 MHz, 1,000,000 ps gives 8 and
// 1,000,001 ps gives 9. The product needs 128 bits, since at that rate 64 bits would overflow
// after about 2.3 seconds.
std::uint64_t Machine::instructionsUntil(std::uint64_t picoseconds) const {
    const std::uint64_t now = clock_.now();
    if (picoseconds <= now) return 0;
    __extension__ using Wide = unsigned __int128;
    const Wide cycles = (Wide{picoseconds - now} * clock_.hz() + VirtualClock::kPicosecondsPerSecond - 1) /
                        VirtualClock::kPicosecondsPerSecond;
    return cycles > kNever ? kNever : static_cast<std::uint64_t>(cycles);
}

namespace {

// Tests before adding, so the sum cannot wrap into a small, early count; kNever plus anything
// stays kNever.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > Machine::kNever - b ? Machine::kNever : a + b; }

}  // namespace

// Sets attentionAt_ to the earliest count at which something is due. With a call begun at 1000 and
// a budget of 500 the budget asks for 1501, the first count beyond it; a pulse due at 1200 would
// win.
void Machine::refreshAttention() {
    if (stopRequested_.load()) {
        attentionAt_.store(0);
        return;
    }
    const std::uint64_t now = executed();
    std::uint64_t at = nextPulse_;
    if (callActive_) {
        // Instruction time only: host instructions and service time make the count come
        // sooner, never later, and attention() looks at the real figures.
        at = std::min(at, saturatingAdd(callStartExecuted_, saturatingAdd(options_.instructionBudget, 1)));
        if (callTimeLimit_ != 0)
            at = std::min(at, saturatingAdd(now, instructionsUntil(saturatingAdd(callStartTime_, callTimeLimit_))));
        if (deadline_ != kNever) at = std::min(at, saturatingAdd(now, instructionsUntil(deadline_)));
    }
    attentionAt_.store(at, std::memory_order_relaxed);
    // Catches a stop requested after the check at the top, whose 0 the store above may have
    // overwritten.
    if (stopRequested_.load()) attentionAt_.store(0);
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

// Keeps the first failure, as later ones may only follow from it. Callers hand over an
// exception_ptr because an exception must not unwind through the engine's C code.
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
    d.registers = engine_->registers();
    // Without precisePc the PC register may not point at the faulting load or store, so it is
    // corrected here, before d.where is derived from it.
    if (!options_.precisePc && (access == FirmwareFault::Access::Read || access == FirmwareFault::Access::Write))
        locateFaultingInstruction(d);
    d.where = image_.describeAddress(d.registers.pc);
    d.detail = std::move(detail);
    d.advice = std::move(advice);
    return FirmwareFault(std::move(d));
}

}  // namespace beamdraw::emu

namespace beamdraw::emu {

// Searches the last entered block for loads or stores that fit the access and puts the first match
// in registers.pc. One match is taken as the answer without a note; none or several leave a note
// saying how far pc can be relied on. A block outside the slot leaves pc as it was.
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
