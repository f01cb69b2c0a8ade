// The CPU engine's callbacks into a Machine. Each is a C function called from inside the
// engine: none lets an exception through; the machine keeps it, stops the CPU and rethrows
// once the engine has returned.
#pragma once

#include "emu/machine/machine.h"

#include <unicorn/unicorn.h>

namespace beamdraw::emu {

struct MachineHooks {
    // Registers every callback; runs before the machine's first call, as the engine needs.
    static void add(Machine& machine);
    // A wait hint at address completes at once from now on (see Machine::run).
    static void stepOverHint(Machine& machine, std::uint32_t address);
    // Maps the machine's RAM served through the I/O path (Machine::ioRam_), as add() does.
    static void mapIoRam(Machine& machine);

private:
    static std::uint64_t mmioRead(uc_engine* uc, std::uint64_t offset, unsigned size, void* page);
    static void mmioWrite(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* page);
    static void block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* machine);
    static void instruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* machine);
    static void serviceStub(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* machine);
    static void hostLoopStop(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* machine);
    static std::uint64_t ioRamRead(uc_engine* uc, std::uint64_t offset, unsigned size, void* ram);
    static void ioRamWrite(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* ram);
    static bool invalid(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                        void* machine);
    static void interrupt(uc_engine* uc, std::uint32_t number, void* machine);
    static void hint(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* machine);
};

}  // namespace beamdraw::emu
