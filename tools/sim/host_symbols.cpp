#include "host_symbols.h"

#include "emu/memory/memory_map.h"

namespace beamdraw::sim {

gdb::ServedFile hostSymbolFile() {
    // An absolute name: GDB asks the stub for it (its sysroot "target:"), not the disk.
    return {"/beamdraw-sim/TaveloOS.elf", emu::memory_map::kServiceStubs.base, std::string(hostSymbolFileBytes())};
}

}  // namespace beamdraw::sim
