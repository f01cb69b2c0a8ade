/*
 * Halts the emulated CPU for a debugger from inside the engine's own callbacks. A code hook over
 * the flash and an access hook over RAM lead to instruction() and access(), which look for
 * something that waits there and pass a DebugStop to halt(). That calls the debugger
 * synchronously, and the answer only decides whether stepping_ is set when the CPU goes on. A PC
 * written while halted leaves its address in resumeAt_, so the restarted instruction does not halt
 * a second time. An exception from the debugger goes to fail_ and sets dead_, after which neither
 * hook halts.
 */
#include "emu/hooks/debug_support.h"

#include "emu/memory/mapped_memory.h"
#include "emu/memory/memory_map.h"
#include "emu/peripherals/peripheral_bus.h"
#include "emu/machine/unicorn_engine.h"

#include <algorithm>

namespace beamdraw::emu {
namespace {

namespace map = memory_map;

constexpr std::uint32_t kThumbBit = 1u << 24;
// One range from the start of the host's flash to the end of the slot, so a breakpoint can sit in
// host code too.
constexpr map::Range kFlash{map::kHostFlash.base, static_cast<std::uint32_t>(map::kSlot.end() - map::kHostFlash.base)};
// Indexed by the debugger's register number, so the order is fixed: 13 is sp, 14 lr, 15 pc, 16
// xpsr.
constexpr std::array<int, DebugSupport::kRegisterCount> kEngineRegisters{
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4, UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

// The ends are summed in 64 bits, so a range that reaches the top of the address space does not
// wrap to 0. Ends are exclusive: 4 bytes at 0x20000000 overlap a watch at 0x20000003 but not one
// at 0x20000004.
bool overlaps(std::uint32_t a, std::uint32_t aLength, std::uint32_t b, std::uint32_t bLength) {
    return std::uint64_t{a} < std::uint64_t{b} + bLength && std::uint64_t{b} < std::uint64_t{a} + aLength;
}

// For Write and Read the two sides must agree: a Read watch compares false with false on a load
// and catches it, false with true on a store and does not.
bool catches(WatchKind watch, bool write) {
    return watch == WatchKind::Access || (watch == WatchKind::Write) == write;
}

}  // namespace

DebugSupport::DebugSupport(Debugger& debugger, UnicornEngine& engine, MappedMemory& memory, PeripheralBus& bus,
                           std::function<void(std::exception_ptr)> fail)
    : debugger_(debugger), engine_(engine), memory_(memory), bus_(bus), fail_(std::move(fail)) {}

void DebugSupport::addHooks(uc_engine* uc) {
    uc_hook handle;
    // The engine takes the last address as inclusive, hence end() - 1.
    check(uc_hook_add(uc, &handle, UC_HOOK_CODE, reinterpret_cast<void*>(onInstruction), this, kFlash.base,
                      kFlash.end() - 1),
          "adding the debugger's code hook");
    check(uc_hook_add(uc, &handle, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(onAccess), this,
                      map::kRam.base, map::kRam.end() - 1),
          "adding the debugger's watchpoint hook");
}

bool DebugSupport::addBreakpoint(std::uint32_t address) {
    if (!kFlash.contains(address)) return false;
    // A Thumb code address may carry bit 0, while the hook reports even ones: 0x08000101 is kept
    // as 0x08000100. Adding an address twice keeps one entry.
    breakpoints_.insert(address & ~1u);
    return true;
}

void DebugSupport::removeBreakpoint(std::uint32_t address) { breakpoints_.erase(address & ~1u); }

bool DebugSupport::addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
    if (length == 0 || !map::kRam.contains(address, length)) return false;
    // Duplicates are kept here: a watch added twice needs two removals.
    watchpoints_.push_back({address, length, kind});
    return true;
}

void DebugSupport::removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
    const auto found = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
        return w.address == address && w.length == length && w.kind == kind;
    });
    if (found != watchpoints_.end()) watchpoints_.erase(found);
}

// resumeAt_ stays, since a PC written during the current halt still restarts its instruction. If
// this is called from inside halted(), a Step answer sets stepping_ again afterwards.
void DebugSupport::clear() {
    breakpoints_.clear();
    watchpoints_.clear();
    haltAt_.reset();
    stepping_ = false;
}

void DebugSupport::onInstruction(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    static_cast<DebugSupport*>(self)->instruction(static_cast<std::uint32_t>(address));
}

void DebugSupport::onAccess(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* self) {
    static_cast<DebugSupport*>(self)->access(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                             static_cast<unsigned>(size));
}

void DebugSupport::instruction(std::uint32_t pc) {
    if (dead_) return;
    // Good for one instruction only: the next one seen uses it up, and passes without a halt only
    // if it is the expected one.
    if (resumeAt_) {
        const bool same = *resumeAt_ == pc;
        resumeAt_.reset();
        if (same) return;
    }
    // instructionsPassed() advances the same counter. At 16380, instructionsBeforeLook() allows 3
    // more, and the instruction after those brings it to 16384 and asks.
    if (++untilPoll_ >= kInstructionsPerLook) {
        untilPoll_ = 0;
        bool interrupt = false;
        try {
            interrupt = debugger_.interruptRequested();
        } catch (...) {
            dead_ = true;
            fail_(std::current_exception());
            return;
        }
        if (interrupt) {
            halt({DebugStop::Cause::Interrupt, pc});
            return;
        }
    }
    if (haltAt_ && *haltAt_ == pc) {
        // Cleared before the halt, so that an address the debugger sets from inside halted() is
        // not wiped.
        haltAt_.reset();
        halt({DebugStop::Cause::Breakpoint, pc});
        return;
    }
    // Outside the slot stepping_ just stays set until the CPU is back. This test precedes the
    // breakpoints, so a step onto a breakpoint is reported as Step.
    if (stepping_ && map::kSlot.contains(pc)) {
        halt({DebugStop::Cause::Step, pc});
        return;
    }
    if (!breakpoints_.empty() && breakpoints_.count(pc)) halt({DebugStop::Cause::Breakpoint, pc});
}

void DebugSupport::access(bool write, std::uint32_t address, unsigned size) {
    if (dead_ || watchpoints_.empty()) return;
    for (const Watchpoint& w : watchpoints_) {
        if (!catches(w.kind, write) || !overlaps(address, size, w.address, w.length)) continue;
        // The later of the two starts is the first watched byte touched: 4 bytes at 0x20000000
        // with a watch at 0x20000002 report 0x20000002. The loop must end after the halt, because
        // the debugger may have changed watchpoints_ meanwhile.
        halt({DebugStop::Cause::Watchpoint, engine_.reg(UC_ARM_REG_PC), std::max(address, w.address), w.kind});
        return;
    }
}

// Runs inside a C callback of the engine, so the debugger's exception is caught and handed over
// instead of unwinding through it.
void DebugSupport::halt(const DebugStop& stop) noexcept {
    stepping_ = false;
    haltedPc_ = stop.pc;
    try {
        stepping_ = debugger_.halted(stop) == Debugger::Resume::Step;
    } catch (...) {
        dead_ = true;
        fail_(std::current_exception());
    }
}

// A pending resumeAt_ also refuses, since the next instruction must reach the hook to use it up.
// The addresses must be even, as the stored ones are.
bool DebugSupport::mayPass(const std::vector<std::uint32_t>& instructions) const {
    if (dead_ || stepping_ || resumeAt_) return false;
    return std::none_of(instructions.begin(), instructions.end(), [&](std::uint32_t pc) {
        return breakpoints_.count(pc) > 0 || (haltAt_ && *haltAt_ == pc);
    });
}

void DebugSupport::faulted(const FirmwareFault& fault) noexcept {
    if (dead_) return;
    DebugStop stop{DebugStop::Cause::Fault, fault.pc()};
    stop.fault = &fault;
    halt(stop);
    dead_ = true;  // the run is over; nothing halts on the way out
}

std::uint32_t DebugSupport::reg(unsigned number) const {
    if (number >= kRegisterCount) return 0;
    const std::uint32_t value = engine_.reg(kEngineRegisters[number]);
    return number == 16 ? value | kThumbBit : value;
}

// Writing the PC restarts the CPU there, and the code hook sees that instruction again; resumeAt_
// lets it pass. Register numbers out of range are ignored.
void DebugSupport::setReg(unsigned number, std::uint32_t value) {
    if (number >= kRegisterCount) return;
    if (number == 15) {
        const std::uint32_t pc = value & ~1u;
        if (pc == (engine_.reg(UC_ARM_REG_PC) & ~1u)) return;  // unchanged: no restart
        engine_.setReg(UC_ARM_REG_PC, pc | 1);                 // Thumb: the M3 has no other state
        resumeAt_ = pc;
        return;
    }
    engine_.setReg(kEngineRegisters[number], number == 16 ? value | kThumbBit : value);
}

void DebugSupport::codeChanged() {
    // A PC written inside the hook restarts the block there, translated from the new bytes.
    const std::uint32_t pc = engine_.reg(UC_ARM_REG_PC) & ~1u;
    engine_.setReg(UC_ARM_REG_PC, pc | 1);
    resumeAt_ = pc;
}

std::vector<std::uint8_t> DebugSupport::read(std::uint32_t address, std::size_t length) {
    std::vector<std::uint8_t> bytes;
    for (const auto& region : memory_.regions()) {
        const map::Range& range = region.layout.range;
        if (!range.contains(address)) continue;
        // Clipped to the region that holds the first byte: 8 bytes asked for 4 before its end give
        // 4.
        const std::size_t n = std::min<std::uint64_t>(length, range.end() - address);
        const auto* from = region.bytes.data() + (address - range.base);
        return {from, from + n};
    }
    // Peripheral registers, read as the CPU would read them (a data register read takes its byte).
    std::uint32_t at = address;
    while (bytes.size() < length && bus_.peripheralAt(at)) {
        const std::size_t left = length - bytes.size();
        // The widest access that alignment and the remaining length allow: 7 bytes from an address
        // ending in 2 go as 2, 4 and 1.
        const unsigned size = at % 4 == 0 && left >= 4 ? 4 : at % 2 == 0 && left >= 2 ? 2 : 1;
        std::uint32_t value = 0;
        try {
            value = bus_.read(at, size);
        } catch (const std::exception&) {
            // A register that refuses ends the read, and the bytes before it are still returned.
            break;
        }
        for (unsigned i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        at += size;
    }
    return bytes;
}

bool DebugSupport::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (map::kRam.contains(address, bytes.size())) {
        memory_.store(address, bytes);
        return true;
    }
    // Both ends are checked before the first register is written, so a range that starts or ends
    // elsewhere is refused whole.
    if (bytes.empty() || !bus_.peripheralAt(address) || !bus_.peripheralAt(address + bytes.size() - 1)) return false;
    // Whole registers where the bytes allow, as the CPU would write them.
    std::uint32_t at = address;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t left = bytes.size() - i;
        const unsigned size = at % 4 == 0 && left >= 4 ? 4 : at % 2 == 0 && left >= 2 ? 2 : 1;
        std::uint32_t value = 0;
        // Little-endian: the bytes 78 56 34 12 become 0x12345678.
        for (unsigned k = 0; k < size; ++k) value |= std::uint32_t{bytes[i + k]} << (8 * k);
        try {
            bus_.write(at, size, value);
        } catch (const std::exception&) {
            return false;
        }
        i += size;
        at += size;
    }
    return true;
}

}  // namespace beamdraw::emu
