// TaveloOS's own code in the simulator (its service stubs and its call cycle) as an ELF file
// of symbols and unwind rules that the GDB stub hands its client (gdb::ServedFile): GDB loads
// it as a library, so a backtrace ends cleanly at the host's call of the entry
// ("#1 ... in TaveloOS ()") instead of running into host code it knows nothing of.
#pragma once

#include "gdb/file_service.h"

#include <string_view>

namespace beamdraw::sim {

// The file's bytes (built from taveloos_host.S).
std::string_view hostSymbolFileBytes();
// As the stub serves it: its name and where it lies in host flash.
gdb::ServedFile hostSymbolFile();

}  // namespace beamdraw::sim
