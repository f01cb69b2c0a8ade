// A debugger's hold on a running machine: breakpoints, watchpoints and single steps that
// halt the CPU between two instructions (or at a RAM access), and register and memory
// access while it is halted.
//
// Only a machine built with MachineOptions::debugger has one, so a run without a debugger
// pays nothing. Then a code hook covers the flash (host code and the slot) and memory hooks
// cover RAM; the machine keeps its PC exact. When the CPU must halt, the hook calls the
// Debugger and the CPU stands still until that returns: no instruction runs, so the
// device's time stands still too.
//
// Watchpoints halt before the access executes, with the PC at the accessing instruction, as
// the ARM debug architecture reports them; the debugger steps over it. Single steps stop at
// the next instruction of the image (the slot): the host's stubs and its call cycle run
// through, so a step over a service call or out of an entry lands in the image again.
#pragma once

#include "emu/machine/firmware_fault.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include <unicorn/unicorn.h>

namespace beamdraw::emu {

class MappedMemory;
class PeripheralBus;
class UnicornEngine;

enum class WatchKind { Write, Read, Access };

struct DebugStop {
    enum class Cause { Breakpoint, Step, Watchpoint, Interrupt, Fault };
    Cause cause = Cause::Breakpoint;
    std::uint32_t pc = 0;
    std::uint32_t dataAddress = 0;         // Watchpoint: the first watched byte accessed
    WatchKind watch = WatchKind::Write;    // Watchpoint: which kind was hit
    const FirmwareFault* fault = nullptr;  // Fault: the fault, which then ends the run
};

// The debugger's side, called from inside the CPU engine.
class Debugger {
public:
    enum class Resume { Continue, Step };
    virtual ~Debugger() = default;
    // The CPU is halted; it goes on when this returns. It may throw: the run stops and the
    // exception comes out of Machine::run. After a fault the run ends whatever it returns.
    virtual Resume halted(const DebugStop& stop) = 0;
    // Asked every few thousand instructions while the CPU runs: true halts it (Interrupt).
    virtual bool interruptRequested() = 0;
};

class DebugSupport {
public:
    static constexpr unsigned kRegisterCount = 17;  // r0..r12, sp, lr, pc, xpsr

    DebugSupport(Debugger& debugger, UnicornEngine& engine, MappedMemory& memory, PeripheralBus& bus,
                 std::function<void(std::exception_ptr)> fail);

    // Registers the hooks; the machine calls it before the CPU first runs.
    void addHooks(uc_engine* uc);

    // Breakpoints anywhere in flash; false elsewhere.
    bool addBreakpoint(std::uint32_t address);
    void removeBreakpoint(std::uint32_t address);
    // Watchpoints on RAM; false if the range leaves RAM.
    bool addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
    void removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
    // Halts once when the CPU reaches the address (a breakpoint the debugger did not set).
    void haltAt(std::uint32_t address) { haltAt_ = address & ~1u; }
    // Forgets every breakpoint, watchpoint and pending step: the run goes on undisturbed.
    void clear();

    // While halted. Registers numbered as above; a PC written takes effect at once.
    std::uint32_t reg(unsigned number) const;
    void setReg(unsigned number, std::uint32_t value);
    // The readable bytes from address on (mapped memory, then peripheral registers as the CPU
    // reads them), at most length; empty if the first byte is not readable.
    std::vector<std::uint8_t> read(std::uint32_t address, std::size_t length);
    // RAM, and peripheral registers as the CPU writes them (up to one that refuses); false
    // for a write into anything else, which changes nothing.
    bool write(std::uint32_t address, std::span<const std::uint8_t> bytes);

    // While halted: the code the CPU halted in was rewritten (Machine::rewriteSlot). The CPU
    // fetches it afresh when it goes on, and does not halt again at this instruction first.
    void codeChanged();

    // A fault is ending the run: the debugger sees it at the faulting instruction.
    void faulted(const FirmwareFault& fault) noexcept;

    // For a fast-forward: whether the CPU may pass through these instructions without the
    // debugger seeing them (no breakpoint, step or halt waits there), how many instructions
    // may pass before the debugger looks for an interrupt next, and that they passed.
    bool mayPass(const std::vector<std::uint32_t>& instructions) const;
    std::uint64_t instructionsBeforeLook() const { return kInstructionsPerLook - 1 - untilPoll_; }
    void instructionsPassed(std::uint64_t count) { untilPoll_ += static_cast<std::uint32_t>(count); }
    static constexpr std::uint32_t kInstructionsPerLook = 1u << 14;

private:
    struct Watchpoint {
        std::uint32_t address, length;
        WatchKind kind;
    };
    static void onInstruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void onAccess(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void* self);
    void instruction(std::uint32_t pc);
    void access(bool write, std::uint32_t address, unsigned size);
    void halt(const DebugStop& stop) noexcept;

    Debugger& debugger_;
    UnicornEngine& engine_;
    MappedMemory& memory_;
    PeripheralBus& bus_;
    std::function<void(std::exception_ptr)> fail_;
    std::unordered_set<std::uint32_t> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    std::optional<std::uint32_t> haltAt_;
    bool stepping_ = false;
    bool dead_ = false;  // a halt threw: the run is stopping, nothing halts again
    // After a PC write the block restarts there: that instruction is the one halted at.
    std::optional<std::uint32_t> resumeAt_;
    std::uint32_t haltedPc_ = 0;
    std::uint32_t untilPoll_ = 0;
};

}  // namespace beamdraw::emu
