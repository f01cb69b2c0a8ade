// What the GDB stub needs of the thing it debugs, and what it tells the client about a
// halt. The simulator implements Target over the emulated machine; the tests use a fake.
//
// Registers are numbered as the target description lists them: r0..r12 (0..12), sp (13),
// lr (14), pc (15), xpsr (16).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::gdb {

inline constexpr unsigned kRegisterCount = 17;
inline constexpr unsigned kPcRegister = 15;

// GDB's own signal numbers, as stop replies carry them.
enum class Signal : unsigned { Int = 2, Ill = 4, Trap = 5, Segv = 11, Xcpu = 24 };

// The Z/z packet types: 0 software breakpoint, 1 hardware breakpoint, 2 write, 3 read and
// 4 access watchpoint.
enum class StopPointKind { Software, Hardware, Write, Read, Access };

struct StopReason {
    enum class Cause { Halted, Breakpoint, Step, Watchpoint, Interrupt, Fault };
    Cause cause = Cause::Halted;
    Signal signal = Signal::Trap;
    StopPointKind point = StopPointKind::Software;  // which breakpoint or watchpoint
    std::uint32_t dataAddress = 0;                  // Watchpoint: the address accessed
};

// What a `monitor` command gives back: the text the client shows and, when the command moved
// the target (a reset that halts at the entry), that the target must run on to its next halt
// before the client is served again; the client does not see that run as a resume.
struct MonitorResult {
    std::string output;
    bool runOn = false;
};

// Why the run ended, for the client waiting on it.
struct RunEnd {
    bool bySignal = false;  // a fault ended it
    unsigned code = 0;      // the exit code, or the GDB signal number
};

class Target {
public:
    virtual ~Target() = default;

    virtual std::uint32_t readRegister(unsigned number) = 0;
    virtual void writeRegister(unsigned number, std::uint32_t value) = 0;
    // The readable bytes from address on, at most length; empty if the first is not readable.
    virtual std::vector<std::uint8_t> readMemory(std::uint32_t address, std::size_t length) = 0;
    // False, changing nothing, if any byte may not be written.
    virtual bool writeMemory(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;
    // False if the target cannot place such a point there (the client gets an error).
    virtual bool insertStopPoint(StopPointKind kind, std::uint32_t address, std::uint32_t length) = 0;
    virtual bool removeStopPoint(StopPointKind kind, std::uint32_t address, std::uint32_t length) = 0;
    // A `monitor` command; the text is shown on the client's console.
    virtual MonitorResult monitor(std::string_view command) = 0;

    // Flash programming, as GDB's `load` does it where the memory map declares flash: whole
    // erase blocks are erased, written, and the new bytes take effect when the client is done.
    // False for a range outside the flash (or not whole blocks, or a write into bytes not
    // erased since the last finish); the client gets an error. A target without flash refuses all.
    virtual bool eraseFlash(std::uint32_t /*address*/, std::uint32_t /*length*/) { return false; }
    virtual bool writeFlash(std::uint32_t /*address*/, std::span<const std::uint8_t> /*bytes*/) { return false; }
    virtual bool finishFlash() { return false; }
};

}  // namespace beamdraw::gdb
