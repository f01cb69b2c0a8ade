#include "emu/hooks/machine_hooks.h"

#include "emu/hooks/debug_support.h"
#include "emu/machine/unicorn_engine.h"

#include <algorithm>
#include <cstring>

namespace beamdraw::emu {
namespace {

namespace map = memory_map;

Machine& self(void* machine) { return *static_cast<Machine*>(machine); }

void addHook(uc_engine* uc, int type, void* callback, Machine& machine, std::uint64_t begin, std::uint64_t end,
             const char* what) {
    uc_hook handle;
    check(uc_hook_add(uc, &handle, type, callback, &machine, begin, end), std::string("adding the ") + what);
}

}  // namespace

void MachineHooks::add(Machine& m) {
    uc_engine* uc = m.engine_->get();
    for (const auto& page : m.mmioPages_)
        check(uc_mmio_map(uc, page->base, 0x1000, mmioRead, page.get(), mmioWrite, page.get()),
              "mapping the peripheral page at " + std::to_string(page->base));

    mapIoRam(m);

    // First, so a halt comes before the machine's own work at the same instruction.
    if (m.debug_) m.debug_->addHooks(uc);

    const std::uint64_t slotLast = map::kSlot.end() - 1;
    addHook(uc, UC_HOOK_BLOCK, reinterpret_cast<void*>(block), m, map::kSlot.base, slotLast, "instruction counter");
    // A code hook makes the engine keep the PC exact at every instruction of the image.
    if (m.options_.precisePc)
        addHook(uc, UC_HOOK_CODE, reinterpret_cast<void*>(instruction), m, map::kSlot.base, slotLast,
                "exact-PC hook");
    // One code hook over the service stubs and the host's turn: the host's own work.
    static_assert(map::kHostTurn >= map::kServiceStubs.end());
    addHook(uc, UC_HOOK_CODE, reinterpret_cast<void*>(serviceStub), m, map::kServiceStubs.base, map::kHostTurn,
            "service stub hook");
    // The run ends where the host loop stops (memory_map.h: kEngineUntil says why not at the
    // engine's end address).
    addHook(uc, UC_HOOK_CODE, reinterpret_cast<void*>(hostLoopStop), m, map::kHostLoopStop, map::kHostLoopStop,
            "host loop stop hook");
    addHook(uc, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid), m, 1, 0, "memory fault hook");
    addHook(uc, UC_HOOK_INTR, reinterpret_cast<void*>(interrupt), m, 1, 0, "CPU exception hook");
}

void MachineHooks::mapIoRam(Machine& m) {
    uc_engine* uc = m.engine_->get();
    for (const auto& ram : m.ioRam_)
        check(uc_mmio_map(uc, ram->base, ram->size, ioRamRead, ram.get(), ioRamWrite, ram.get()),
              "mapping RAM through the I/O path at " + std::to_string(ram->base));
}

void MachineHooks::stepOverHint(Machine& m, std::uint32_t address) {
    uc_engine* uc = m.engine_->get();
    addHook(uc, UC_HOOK_CODE, reinterpret_cast<void*>(hint), m, address, address, "wait hint hook");
    // The block holding it was translated without the hook.
    // (The control call is variadic and takes both ends as 64-bit.)
    check(uc_ctl_remove_cache(uc, std::uint64_t{address}, std::uint64_t{address} + 2),
          "retranslating the block of a wait hint");
}

// Before the hint runs: go on behind it. The hint ends its block, which the block hook has
// counted with the hint in it, so it costs one instruction, as a NOP would.
void MachineHooks::hint(uc_engine*, std::uint64_t address, std::uint32_t, void* machine) {
    Machine& m = self(machine);
    // A slot rewritten since (Machine::rewriteSlot) may hold another instruction here now.
    const auto bytes = m.memory_.read(static_cast<std::uint32_t>(address), 2);
    const auto now = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    if (now != Machine::kThumbWfe && now != Machine::kThumbWfi && now != Machine::kThumbYield) return;
    m.engine_->setReg(UC_ARM_REG_PC, static_cast<std::uint32_t>(address + 2) | 1);
}

std::uint64_t MachineHooks::mmioRead(uc_engine*, std::uint64_t offset, unsigned size, void* page) {
    auto* p = static_cast<Machine::MmioPage*>(page);
    return p->machine->pageRead(*p, static_cast<std::uint32_t>(offset), size);
}

void MachineHooks::mmioWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* page) {
    auto* p = static_cast<Machine::MmioPage*>(page);
    p->machine->pageWrite(*p, static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
}

void MachineHooks::block(uc_engine*, std::uint64_t address, std::uint32_t size, void* machine) {
    self(machine).blockEntered(static_cast<std::uint32_t>(address), size);
}

void MachineHooks::instruction(uc_engine*, std::uint64_t, std::uint32_t, void*) {}

void MachineHooks::serviceStub(uc_engine*, std::uint64_t address, std::uint32_t, void* machine) {
    Machine& m = self(machine);
    if (address < map::kServiceStubs.end()) {
        m.hostCodeRan(1);  // the stub's bx lr
        m.serviceCall(static_cast<std::uint32_t>(address));
    } else if (address == map::kHostTurn) {
        m.hostCodeRan(3);  // nop, blx r4, b
        m.hostTurn();
    }
}

// The host has no more calls: the run ends here, its PC on the stop.
void MachineHooks::hostLoopStop(uc_engine* uc, std::uint64_t, std::uint32_t, void*) { uc_emu_stop(uc); }

// A load from RAM served as I/O. An access that would cross the end of the range reads what
// lies inside it (the engine splits accesses that cross a page).
std::uint64_t MachineHooks::ioRamRead(uc_engine*, std::uint64_t offset, unsigned size, void* ram) {
    const auto* r = static_cast<Machine::IoRam*>(ram);
    const std::uint8_t* at = r->bytes + offset;
    // Every load and store of the image's stack and data comes here: the common sizes inline.
    if (size == 4 && offset + 4 <= r->size)  // one load of the host's (little-endian, as the M3)
        return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
    if (size == 1) return *at;
    // Byte by byte: a copy into a local would give this hook a guarded stack frame in the
    // sanitizer build, at every load.
    std::uint64_t value = 0;
    const std::uint64_t left = r->size - offset;  // (no std::min: it takes its operands' addresses)
    const std::uint64_t inside = size < left ? size : left;
    for (std::uint64_t i = 0; i < inside; ++i) value |= std::uint64_t{at[i]} << (8 * i);
    return value;
}

void MachineHooks::ioRamWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* ram) {
    const auto* r = static_cast<Machine::IoRam*>(ram);
    r->machine->ioRamWrite(*r, static_cast<std::uint32_t>(offset), size, value);
}

bool MachineHooks::invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                           void* machine) {
    self(machine).invalidAccess(type, address, static_cast<unsigned>(size), static_cast<std::uint64_t>(value));
    return false;  // never resolved: the access stops the run
}

void MachineHooks::interrupt(uc_engine*, std::uint32_t number, void* machine) { self(machine).interrupt(number); }

}  // namespace beamdraw::emu
