/*
 * Turns the details of a firmware fault into the multi-line text that what() returns. The
 * constructor has report() assemble it once, from the kind, pc, access, explanation, registers and
 * advice, and keeps the details beside it for callers that want the values.
 */
#include "emu/machine/firmware_fault.h"

#include "emu/machine/hex.h"
#include "emu/memory/memory_map.h"

namespace beamdraw::emu {
namespace {

// Returns an empty string when no access is involved, so report() can append the result
// unconditionally. A size of 0 means unknown and drops the "N-byte" prefix.
std::string accessLine(const FirmwareFault::Details& d) {
    using Access = FirmwareFault::Access;
    if (d.access == Access::None) return {};
    std::string line = "  access  ";
    const std::string size = d.size ? std::to_string(d.size) + "-byte " : "";
    switch (d.access) {
    case Access::Read:
        line += size + "read at " + hex32(d.address);
        break;
    case Access::Write:
        line += size + "write of " + hex32(d.value) + " at " + hex32(d.address);
        break;
    default:
        line += "instruction fetch at " + hex32(d.address);
    }
    const std::string_view region = memory_map::regionName(d.address);
    line += region.empty() ? " (nothing mapped there)" : " (" + std::string(region) + ")";
    return line + "\n";
}

std::string registerLines(const CpuRegisters& regs) {
    std::string text = "  registers\n";
    // Names are padded to five characters so that the values line up in columns.
    auto cell = [&](const std::string& name, std::uint32_t value) {
        std::string padded = name;
        padded.resize(5, ' ');
        text += "    " + padded + hex32(value);
    };
    for (unsigned i = 0; i < 13; ++i) {
        cell("r" + std::to_string(i), regs.r[i]);
        // Breaks the row after r3, r7 and r11, which leaves r12 to share its row with sp.
        if (i % 4 == 3) text += "\n";
    }
    cell("sp", regs.sp);
    text += "\n";
    cell("lr", regs.lr);
    cell("pc", regs.pc);
    cell("xpsr", regs.xpsr);
    return text + "\n";
}

// Optional parts are left out together with their label when their string is empty.
std::string report(const FirmwareFault::Details& d) {
    std::string text = std::string("firmware fault: ") + toString(d.kind) + "\n";
    text += "  pc      " + hex32(d.registers.pc) + (d.where.empty() ? "" : "  " + d.where) + "\n";
    if (!d.pcNote.empty()) text += "          " + d.pcNote + "\n";
    text += accessLine(d);
    if (!d.detail.empty()) text += "  what    " + d.detail + "\n";
    text += registerLines(d.registers);
    if (!d.advice.empty()) text += "  to do   " + d.advice + "\n";
    return text;
}

}  // namespace

// The base class is initialised before details_, so report() reads the details before they are
// moved away.
FirmwareFault::FirmwareFault(Details details) : std::runtime_error(report(details)), details_(std::move(details)) {}

// The switch has no default, which lets a compiler warn when a new Kind lacks a text; a value
// outside the enumeration falls through to the last return.
const char* toString(FirmwareFault::Kind kind) {
    switch (kind) {
    case FirmwareFault::Kind::UnmappedAccess:
        return "access to unmapped memory";
    case FirmwareFault::Kind::ReadOnlyWrite:
        return "write into read-only memory";
    case FirmwareFault::Kind::NonExecutableFetch:
        return "instruction fetch from non-executable memory";
    case FirmwareFault::Kind::UndefinedInstruction:
        return "undefined instruction (not a Cortex-M3 instruction)";
    case FirmwareFault::Kind::CpuException:
        return "CPU exception";
    case FirmwareFault::Kind::GuardedRamWrite:
        return "write into RAM the image does not own";
    case FirmwareFault::Kind::PeripheralAccess:
        return "bad peripheral register access";
    case FirmwareFault::Kind::BudgetExceeded:
        return "instruction budget of the call used up";
    case FirmwareFault::Kind::EngineError:
        return "CPU engine error";
    }
    return "unknown fault";
}

}  // namespace beamdraw::emu
