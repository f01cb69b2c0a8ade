// The simulator's exit codes: one for each kind of failure, so scripts and tests can tell
// them apart. The table is what --help and the README list.
#pragma once

#include <array>
#include <string_view>

namespace beamdraw::sim {

// The numbers are written out because callers of the simulator compare them, so inserting or
// reordering names must not shift a value. They run from 0 to 16 without a gap; a new code also
// needs a row in kExitCodes.
enum class ExitCode : int {
    Ok = 0,
    Internal = 1,
    BadOption = 2,
    ElfUnreadable = 3,
    NotArmImage = 4,
    OutsideSlot = 5,
    FirmwareFault = 6,
    BadScript = 7,
    FontUnusable = 8,
    PngFailed = 9,
    TraceFailed = 10,
    PtyFailed = 11,
    GdbFailed = 12,
    BytesLost = 13,
    ServeFailed = 14,
    OutputFailed = 15,
    CoverageFailed = 16,
};

// meaning is a view and owns no text, so it must point at storage that lives on, as the string
// literals in kExitCodes do.
struct ExitCodeInfo {
    ExitCode code;
    std::string_view meaning;
};

// The rows follow the order of the codes, so a code's number is also its index: BytesLost is 13
// and stands at kExitCodes[13]. The size has to grow with the table. A row too many does not
// compile, but a row too few does, and leaves a last entry that reads as Ok with an empty meaning.
inline constexpr std::array<ExitCodeInfo, 17> kExitCodes{{
    {ExitCode::Ok, "the run ended normally (button, end of script, max time or a stop signal)"},
    {ExitCode::Internal, "an unexpected error inside the simulator"},
    {ExitCode::BadOption, "a bad option or option value"},
    {ExitCode::ElfUnreadable, "the ELF file is missing or cannot be read"},
    {ExitCode::NotArmImage, "the file is not a linked 32-bit ARM ELF image"},
    {ExitCode::OutsideSlot, "the image lies outside the application slot 0x08006000..0x08009FFF, or its segments overlap"},
    {ExitCode::FirmwareFault, "the firmware faulted (the report gives PC, address and registers)"},
    {ExitCode::BadScript, "a bad script line (the message gives file:line) or an unreadable script"},
    {ExitCode::FontUnusable, "the font is missing or is not a console (PSF) font"},
    {ExitCode::PngFailed, "the PNG picture could not be written"},
    {ExitCode::TraceFailed, "the trace file could not be written"},
    {ExitCode::PtyFailed, "the pseudo-terminal could not be opened or read, or --pty-link refused its path"},
    {ExitCode::GdbFailed, "the GDB port (--gdb) could not be opened"},
    {ExitCode::BytesLost, "bytes were lost or garbled on the link (the summary says why); --allow-loss makes it 0"},
    {ExitCode::ServeFailed, "the live view could not listen on its address (--serve; also when another simulator holds the port)"},
    {ExitCode::OutputFailed, "standard output could not be written (a full disk; a closed pipe is a stop)"},
    {ExitCode::CoverageFailed, "the coverage tracefile could not be written (--coverage), or the image has no line table"},
}};

// An enum class does not convert to int by itself, so code that needs the plain number goes
// through here.
constexpr int toInt(ExitCode code) { return static_cast<int>(code); }

}  // namespace beamdraw::sim
