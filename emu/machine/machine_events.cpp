// What the machine does when the CPU engine reports an event: a peripheral access, a
// block of the image entered, a host service stub reached, a guarded or invalid memory
// access, a CPU exception. Each runs inside the engine and lets no exception out.
#include "emu/fast_forward/call_repeat.h"
#include "emu/hooks/block_observer.h"
#include "emu/hooks/debug_support.h"
#include "emu/machine/hex.h"
#include "emu/machine/machine.h"
#include "emu/machine/unicorn_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace beamdraw::emu {
namespace {

namespace map = memory_map;
using Kind = FirmwareFault::Kind;
using Access = FirmwareFault::Access;

// Start of the 4 KiB system control space of a Cortex-M. unmappedDetail tests the range with an
// exclusive end, so 0xE000ED08 lies inside and 0xE000F000 does not.
constexpr std::uint32_t kSystemControlSpace = 0xE000E000;

// The numbers are the CPU engine's own, not the vector numbers of the Cortex-M: 3 is a prefetch
// abort here, while vector 3 is HardFault. A number without a case gets the general text, and
// interrupt() prints the number beside it, so it is not lost.
const char* exceptionName(std::uint32_t number) {
    switch (number) {
    case 1: return "undefined instruction";
    case 2: return "supervisor call (SVC)";
    case 3: return "prefetch abort";
    case 4: return "data abort";
    case 5: return "interrupt request";
    case 7: return "breakpoint (BKPT)";
    case 8: return "exception return (a branch to 0xFFFFFFxx)";
    case 17: return "coprocessor or floating-point instruction (the M3 has no coprocessor)";
    case 18: return "invalid state (a branch to an even address leaves Thumb state)";
    case 19: return "stack limit";
    case 22: return "unaligned access";
    default: return "CPU exception";
    }
}

// Chooses explanatory text only; the kind of fault is decided by the caller. The ends are
// exclusive: 0x5FFFFFFF is still answered as a peripheral address, 0x60000000 falls through to the
// list of what is mapped.
std::string unmappedDetail(std::uint64_t address) {
    if (address >= kSystemControlSpace && address < kSystemControlSpace + 0x1000)
        return "the system control space (NVIC, SysTick, SCB) is not modelled: the image runs without "
               "interrupts or timers";
    if (address >= 0x40000000 && address < 0x60000000)
        return "no modelled peripheral there (modelled: RCC 0x40021000, GPIOA 0x40010800, GPIOD 0x40011400, "
               "USART1 0x40013800)";
    return "nothing is mapped there (flash 0x08000000..0x08009FFF, RAM 0x20000000..0x20004FFF, the low page "
           "0x00000000..0x00000FFF)";
}

}  // namespace

// Takes a function that makes the fault, not the fault itself, because building one allocates
// strings and may throw. Made inside the try, such a throw cannot leave this noexcept method and
// end the process.
void Machine::failWith(const std::function<FirmwareFault()>& makeFault) noexcept {
    try {
        FirmwareFault found = makeFault();
        // Inside the CPU, before it stops: a debugger sees the faulting instruction.
        if (debug_ && !failure_) debug_->faulted(found);
        // The fault is moved from here, so this has to come after the debugger has looked at it.
        fail(std::make_exception_ptr(std::move(found)));
    } catch (...) {
        // Reached when making the fault or telling the debugger threw: that exception is passed to
        // fail() in place of the fault.
        fail(std::current_exception());
    }
}

// Serves a load from a peripheral page by one of two routes: straight to the page's only
// peripheral, or over the bus. Either way a failure is reported through fail() or failWith() and
// the engine still gets a value, 0.
std::uint32_t Machine::pageRead(const MmioPage& page, std::uint32_t offset, unsigned size) {
    peripheralReadIn(page.base + offset, size);
    // Unsigned on purpose: an offset below onlyOffset wraps round to a huge number, so the single
    // comparison with the block size turns away offsets on both sides. With onlyOffset 0x400,
    // offset 0x3FC gives 0xFFFFFFFC.
    const std::uint32_t inBlock = offset - page.onlyOffset;
    // The short route needs a sole peripheral, an offset inside its block and a bus nobody
    // observes. An observed bus has to carry the access itself, or the observer would miss it.
    if (page.only == nullptr || inBlock >= map::kPeripheralBlockSize || bus_.observed()) {
        const std::uint32_t value = peripheralRead(page.base + offset, size);
        if (recordingCalls_) recordRead(page.base + offset, size, value);
        return value;
    }
    try {
        const std::uint32_t value = page.only->read(inBlock, size);
        if (recordingCalls_) recordRead(page.base + offset, size, value);
        return value;
    } catch (...) {
        failPeripheralRead(page.base + offset, size);
    }
    return 0;
}

// Call it only from inside a catch handler: the bare throw raises the exception being handled
// again so that it can be sorted by type, and with none in flight it would end the process. A
// register error becomes a PeripheralAccess fault; anything else is passed on unchanged.
void Machine::failPeripheralRead(std::uint32_t address, unsigned size) {
    try {
        throw;
    } catch (const RegisterAccessError& e) {
        failWith([&] {
            return fault(Kind::PeripheralAccess, Access::Read, address, size, 0, e.what(),
                         "check the register offsets against RM0008");
        });
    } catch (...) {
        fail(std::current_exception());
    }
}

// Chooses its route by the same three conditions as pageRead. The recording is spoiled before the
// write is tried, so a write that then fails has spoiled it too.
void Machine::pageWrite(const MmioPage& page, std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (recordingCalls_) repeat_->spoil();  // a write changes the peripheral
    const std::uint32_t inBlock = offset - page.onlyOffset;
    if (page.only == nullptr || inBlock >= map::kPeripheralBlockSize || bus_.observed())
        return peripheralWrite(page.base + offset, size, value);
    try {
        page.only->write(inBlock, size, value);
    } catch (const RegisterAccessError& e) {
        failWith([&] {
            return fault(Kind::PeripheralAccess, Access::Write, page.base + offset, size, value, e.what(),
                         "check the register offsets against RM0008");
        });
    } catch (...) {
        fail(std::current_exception());
    }
}

// The bus route of pageRead. It handles its own exceptions, so the caller gets 0 after a failure
// and has nothing to catch.
std::uint32_t Machine::peripheralRead(std::uint32_t address, unsigned size) {
    try {
        return bus_.read(address, size);
    } catch (const RegisterAccessError& e) {
        failWith([&] {
            return fault(Kind::PeripheralAccess, Access::Read, address, size, 0, e.what(),
                         "check the register offsets against RM0008");
        });
    } catch (...) {
        fail(std::current_exception());
    }
    return 0;
}

void Machine::peripheralWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
    try {
        bus_.write(address, size, value);
    } catch (const RegisterAccessError& e) {
        failWith([&] {
            return fault(Kind::PeripheralAccess, Access::Write, address, size, value, e.what(),
                         "check the register offsets against RM0008");
        });
    } catch (...) {
        fail(std::current_exception());
    }
}

// Measures the current call against its two limits, both counted from the call's start. The
// instruction budget may be used up exactly: with a budget of 1000, 1000 instructions pass and
// 1001 are a fault. The time limit is already broken when reached, and 0 switches it off.
std::optional<FirmwareFault> Machine::limitFault() const {
    const std::uint64_t used = executed() - callStartExecuted_;
    if (used > options_.instructionBudget)
        return fault(Kind::BudgetExceeded, Access::None, 0, 0, 0,
                     "the call ran " + std::to_string(used) + " instructions without returning (budget " +
                         std::to_string(options_.instructionBudget) + ")",
                     "look for a loop that never ends; if the work is this long, raise the budget "
                     "(Machine::setInstructionBudget)");
    // Picoseconds, as the division for the message shows: 2,500,000 is printed as 2 us, the rest
    // being cut off.
    const std::uint64_t length = clock_.now() - callStartTime_;
    if (callTimeLimit_ != 0 && length >= callTimeLimit_)
        return fault(Kind::BudgetExceeded, Access::None, 0, 0, 0,
                     "the call ran for " + std::to_string(length / 1'000'000) + " us of device time without "
                         "returning (limit " + std::to_string(callTimeLimit_ / 1'000'000) + " us)",
                     "look for a loop that never ends");
    return std::nullopt;
}

// Something may be due: a stop, the pulse, a limit of the call. Called from the block hook.
void Machine::attention() {
    if (failure_) return;
    // A requested stop comes before the pulse and the limits, so a run about to end neither serves
    // a pulse nor gets a budget fault.
    if (stopRequested_.load()) {
        uc_emu_stop(engine_->get());
        return;
    }
    if (pulse_ && executed() >= nextPulse_) {
        // False means the pulse threw and runPulse has already reported it. The stop flag is read
        // again afterwards because the pulse is a callback during which a stop may have been
        // requested.
        if (!runPulse()) return;
        if (stopRequested_.load()) {
            uc_emu_stop(engine_->get());
            return;
        }
    }
    if (callActive_) {
        // Reaching the deadline ends the run without a failure, unlike the limits below, and is
        // tested first: when both are due at once, the run just stops.
        if (clock_.now() >= deadline_) {
            uc_emu_stop(engine_->get());
            return;
        }
        if (const auto limit = limitFault()) {
            const FirmwareFault found = *limit;
            failWith([&] { return found; });
            return;
        }
    }
    // Reached only if the run goes on; the returns above leave it out because the engine is
    // stopping or a failure was reported.
    refreshAttention();
}

// The host's turn between two calls into the image (the code hook at kHostTurn).
void Machine::hostTurn() {
    // Ends the call that just returned, if there was one, then asks the cycle for the next. R4
    // holds the address the host loop branches to, so setting it decides where the CPU goes when
    // this hook is done.
    if (failure_) return;
    tellBlocks();  // the call that returned ran them: its record is complete with them
    auto park = [this] {
        // blx to the turn itself: the CPU stops there, and a resumed run takes this turn again.
        engine_->setReg(UC_ARM_REG_R4, map::kHostTurn | 1);
        uc_emu_stop(engine_->get());
    };
    if (stopRequested_.load()) return park();
    try {
        // A result is left over when an earlier turn parked after repeating a call. The exchange
        // empties the member, so the cycle is handed that result once.
        std::optional<std::uint32_t> result = std::exchange(resultToHand_, std::nullopt);
        if (callActive_) {
            finishCall();
            callActive_ = false;
            // R0 carries a function's return value in the ARM calling convention. It is read
            // before startCall prepares the next call.
            result = engine_->reg(UC_ARM_REG_R0);
            if (recordingCalls_) {
                // Cleared before end() is called, so that a throw from end() does not leave the
                // recording switched on.
                recordingCalls_ = false;
                repeat_->end({counter_.total(), clock_.hostTime()}, hostInstructions_,
                             [this] { return engine_->state(); },
                             [this](std::vector<std::uint8_t>& bytes) {
                                 // The ranges are appended in the order of plainRam_, so while
                                 // that list is unchanged a position in the bytes stands for the
                                 // same address.
                                 bytes.clear();
                                 for (const auto& range : plainRam_) {
                                     const auto ram = memory_.bytesOf(range);
                                     bytes.insert(bytes.end(), ram.begin(), ram.end());
                                 }
                             });
            }
        }
        const bool repeats = repeat_ && cycle_ && cycle_->takesRepeats();
        // Goes round once for each call answered from a record, without running the CPU, and
        // leaves when a call must really run or there is none. If two calls repeat and the third
        // does not, next() is asked three times and startCall runs once.
        for (;;) {
            const std::optional<GuestCall> next = cycle_ ? cycle_->next(result) : std::nullopt;
            if (!next) {
                engine_->setReg(UC_ARM_REG_R4, map::kHostLoopStop | 1);
                break;
            }
            if (repeats) {
                const fast_forward::CallRecord* record =
                    repeat_->repeats(next->entry, next->arguments, next->argumentCount, clock_.hostTime());
                // Without a record, or when repeatCalls accounts for no call, the call is run by
                // the CPU and recorded below.
                if (record && repeatCalls(*record, *next) > 0) {
                    result = record->end.values[CpuState::kR0];
                    if (stopRequested_.load()) {
                        // The cycle has not seen this result yet. Kept here, it is given to next()
                        // when the resumed run takes the turn again; callActive_ is false by then,
                        // so R0 is not read in its place.
                        resultToHand_ = result;
                        return park();
                    }
                    continue;
                }
                // The instruction count and host time are taken before startCall, as the
                // counterpart of those given to end() when the call returns.
                repeat_->begin(next->entry, next->arguments, next->argumentCount,
                               {counter_.total(), clock_.hostTime()}, hostInstructions_);
                recordingCalls_ = true;
            }
            startCall(*next);
            break;
        }
        refreshAttention();
    } catch (...) {
        // The loop is also sent to its stop address, so that the CPU is not left with an R4 from
        // before the throw.
        engine_->setReg(UC_ARM_REG_R4, map::kHostLoopStop | 1);
        fail(std::current_exception());
    }
}

// Hands the collected blocks to the recording first, then to the observer. options_.blocks is used
// unchecked because blockDecoded adds to the batch only when an observer is set. The batch is
// cleared even if the observer throws, so no block is told twice.
void Machine::tellBlocks() {
    if (batch_.empty()) return;
    if (recordingCalls_) repeat_->blocks(batch_.blocks());
    try {
        options_.blocks->onBlocks(batch_.blocks());
    } catch (...) {
        fail(std::current_exception());
    }
    batch_.clear();
}

void Machine::serviceCall(std::uint32_t stubAddress) {
    if (failure_) return;
    try {
        ServiceCall call;
        // Stubs are two bytes apart, one Thumb instruction each: the stub at base + 6 is slot 3.
        call.slot = (stubAddress - map::kServiceStubs.base) / 2;
        const auto regs =
            engine_->regs<5>({UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_SP});
        for (std::size_t i = 0; i < 4; ++i) call.args[i] = regs[i];
        const std::uint32_t sp = regs[4];
        // The fifth argument, if the service takes one; a service with fewer never looks.
        call.args[4] = map::kRam.contains(sp, 4) ? memory_.read32(sp) : 0;
        // Taken before the call, since the service itself may use up device time; the record needs
        // the moment it was entered.
        const fast_forward::CallRecord::Moment before{counter_.total(), clock_.hostTime()};
        const std::uint64_t hostWrites = memory_.hostWrites();
        const std::uint32_t result = host_.call(call, memory_);
        engine_->setReg(UC_ARM_REG_R0, result);
        if (recordingCalls_) {
            // The count of host writes was read before the call, so a difference means this
            // service wrote memory. A record holds the arguments and the result, not such writes,
            // hence it is given up.
            if (memory_.hostWrites() != hostWrites)
                repeat_->spoil();  // the host wrote the image's memory
            else
                repeat_->service(call, result, {before.instructions, before.hostTime});
        }
        // The service took device time and may have changed the clock.
        refreshAttention();
    } catch (...) {
        fail(std::current_exception());
    }
}

void Machine::ioRamWrite(const IoRam& ram, std::uint32_t offset, unsigned size, std::uint64_t value) {
    const std::uint32_t address = ram.base + offset;
    // The guard comes before the failure test. refuseGuardedStore looks at failure_ itself, so a
    // store refused while the run is stopping is dropped without a second report.
    if (ram.checked && !guard_.allows(address, size)) return refuseGuardedStore(address, size, value);
    if (failure_) return;  // the run is stopping: the rest of the block changes nothing
    if (recordingCalls_) repeat_->store(address, size, value);
    std::uint8_t* at = ram.bytes + offset;
    if (size == 4 && offset + 4 <= ram.size) {
        // Little-endian, as the image sees its RAM: 0x11223344 puts 0x44 at the lowest address.
        for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));  // one store
    } else if (size == 1) {
        *at = static_cast<std::uint8_t>(value);
    } else {
        // Byte by byte, as the load (machine_hooks.cpp): no local's address taken.
        const std::uint64_t left = ram.size - offset;
        // A store running over the end of this RAM is cut there. With a size of 0x1000, four bytes
        // at offset 0xFFE have 2 left, so the two low bytes are stored and the others dropped.
        const std::uint64_t inside = size < left ? size : left;
        for (std::uint64_t i = 0; i < inside; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Keeps the first failure: later refused stores of the same block are ignored, and none of them
// reaches memory.
void Machine::refuseGuardedStore(std::uint32_t address, unsigned size, std::uint64_t value) {
    if (!failure_) failWith([&] { return guardFault(address, size, value); });
}

// Plain function for the engine's C interface; the last argument is the Machine given when the
// hook was added. True tells the engine to go on with the access, false that it was not handled.
bool Machine::guardedRamStoreHook(uc_struct*, int, std::uint64_t address, int size, std::int64_t value,
                                  void* machine) {
    return static_cast<Machine*>(machine)->guardedRamStore(address, static_cast<unsigned>(size),
                                                           static_cast<std::uint64_t>(value));
}

// A write into a read-only RAM page: one the image owns in part, where the guard allows it,
// goes ahead as a plain store would; anything else is left to the fault hook. Once the run
// is stopping, the rest of the block changes nothing.
bool Machine::guardedRamStore(std::uint64_t address, unsigned size, std::uint64_t value) {
    if (failure_ || !guard_.allows(address, size)) return false;
    // The whole access must lie within one range; a store reaching over the end of a range is not
    // let through.
    const bool checked = std::any_of(checkedRam_.begin(), checkedRam_.end(),
                                     [&](const map::Range& range) { return range.contains(address, size); });
    if (!checked) return false;
    // The engine carries out this store itself, past ioRamWrite, so the recording has to hear of
    // it here.
    if (recordingCalls_) repeat_->store(static_cast<std::uint32_t>(address), size, value);
    return true;
}

FirmwareFault Machine::guardFault(std::uint64_t address, unsigned size, std::uint64_t value) const {
    std::string detail = "RAM the image may write: " + guard_.describe();
    // The hint covers the 256 bytes under the stack: an address 256 below the base gets it, one
    // 257 below does not. A descending stack that grows too far writes there first.
    if (address < map::kHostStack.base && address + 256 >= map::kHostStack.base)
        detail += "; the address lies just below the host stack: the stack has probably overflowed";
    return fault(Kind::GuardedRamWrite, Access::Write, address, size, value, detail,
                 "find the pointer the instruction at pc wrote through (the registers below); the image's "
                 "variables belong in .data or .bss");
}

// Turns the engine's access type into a fault that names the likely cause. Only the first failure
// is described.
void Machine::invalidAccess(int type, std::uint64_t address, unsigned size, std::uint64_t value) {
    if (failure_) return;
    failWith([&] {
        switch (type) {
        case UC_MEM_READ_UNMAPPED:
        case UC_MEM_WRITE_UNMAPPED:
        case UC_MEM_FETCH_UNMAPPED: {
            const Access access = type == UC_MEM_READ_UNMAPPED    ? Access::Read
                                  : type == UC_MEM_WRITE_UNMAPPED ? Access::Write
                                                                  : Access::Fetch;
            return fault(Kind::UnmappedAccess, access, address, size, value, unmappedDetail(address),
                         "find the pointer or branch target the instruction at pc used");
        }
        case UC_MEM_WRITE_PROT: {
            // A protected page in RAM is a matter for the guard, so the report is the same as the
            // one refuseGuardedStore makes.
            if (map::kRam.contains(address)) return guardFault(address, size, value);
            const bool flash = map::kHostFlash.contains(address) || map::kSlot.contains(address);
            return fault(Kind::ReadOnlyWrite, Access::Write, address, size, value,
                         flash ? "flash is read-only while the image runs"
                               : "the low page holds TaveloOS's service table pointer and is read-only",
                         "a constant or a wrong pointer is being written; data the image changes belongs in "
                         ".data or .bss");
        }
        case UC_MEM_FETCH_PROT:
            return fault(Kind::NonExecutableFetch, Access::Fetch, address, 0, 0,
                         map::kHostFlash.contains(address)
                             ? "TaveloOS's flash holds no code the image may run but the service stubs "
                               "(reached through the service table)"
                             : "code runs from flash only; RAM and the low page hold no code",
                         "a function pointer or return address is wrong (look at lr)");
        // Whatever type has no case above, a read of protected memory among them, is reported as a
        // read, without a hint.
        default:
            return fault(Kind::UnmappedAccess, Access::Read, address, size, 0, "the memory there may not be read",
                         "");
        }
    });
}

// Only number 1 counts as an undefined instruction; the others are CpuException. Number 7 reads
// "breakpoint (BKPT) (exception 7)", followed by the note on handlers.
void Machine::interrupt(std::uint32_t number) {
    if (failure_) return;
    failWith([&] {
        return fault(number == 1 ? Kind::UndefinedInstruction : Kind::CpuException, Access::None, 0, 0, 0,
                     std::string(exceptionName(number)) + " (exception " + std::to_string(number) +
                         "); the image has no exception handlers on this device",
                     "look at the instruction at or just before pc");
    });
}

// Explains an error the engine itself returned. The test with the Thumb bit must come first: the
// next one matches the same error code, and would blame a missing instruction for what was a
// branch to an even address.
FirmwareFault Machine::faultFromEngine(int error) const {
    if (error == UC_ERR_INSN_INVALID && !(engine_->reg(UC_ARM_REG_XPSR) & kThumbStateBit))
        return fault(Kind::CpuException, Access::None, 0, 0, 0,
                     "invalid state: a branch to an even address left Thumb state, and the Cortex-M3 runs "
                     "Thumb code only (a UsageFault, INVSTATE)",
                     "a function pointer or address in the descriptor lacks bit 0 (Thumb); look at lr and at the "
                     "branch that led to pc");
    if (error == UC_ERR_INSN_INVALID)
        return fault(Kind::UndefinedInstruction, Access::None, 0, 0, 0,
                     "the Cortex-M3 has no such instruction (DSP and floating-point instructions belong to "
                     "later cores)",
                     "build the image for -mcpu=cortex-m3, and check that pc points at code");
    if (error == UC_ERR_EXCEPTION)
        return fault(Kind::CpuException, Access::None, 0, 0, 0, "the CPU raised an exception the image cannot take",
                     "look at the instruction at pc");
    // Any other error keeps the engine's own text, as nothing more is known about its cause here.
    return fault(Kind::EngineError, Access::None, 0, 0, 0,
                 std::string("the CPU engine stopped: ") + uc_strerror(static_cast<uc_err>(error)), "");
}

}  // namespace beamdraw::emu
