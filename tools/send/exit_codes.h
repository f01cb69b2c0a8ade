// beamdraw-send's exit codes: one for each kind of refusal and failure, so scripts can
// tell them apart. The table is what --help and the README list.
#pragma once

#include <array>
#include <string_view>

namespace beamdraw::send {

// The values are written out because scripts compare against them: a new code takes a new number
// and the existing ones stay. They must fit 0 to 255, as a Unix parent sees only the low eight
// bits of an exit status. 130 follows the shell's convention of 128 plus the signal number, here
// SIGINT's 2, and is used for the other stop signals as well.
enum class ExitCode : int {
    Ok = 0,
    Internal = 1,
    BadUsage = 2,
    CoordinateRefused = 3,
    KeywordRefused = 4,
    OffScreenRefused = 5,
    BadScript = 6,
    BadPicture = 7,
    PreviewFailed = 8,
    NoDevice = 9,
    PermissionDenied = 10,
    NotATerminal = 11,
    RateRefused = 12,
    DeviceVanished = 13,
    WriteFailed = 14,
    OutputFailed = 15,
    UnshowableRefused = 16,
    ServeFailed = 17,
    TwinUnavailable = 18,
    BudgetTooSmall = 19,
    PortBusy = 20,
    Interrupted = 130,
};

// The view does not own its text; the table's string literals live as long as the program.
struct ExitCodeInfo {
    ExitCode code;
    std::string_view meaning;
};

// The size is part of the type and has to grow with the list: codes 0 to 20 and 130 make 22. One
// entry too many does not compile, but one too few leaves a blank entry that reads as code 0 with
// no meaning. An enumerator missing here is missing from the help as well.
inline constexpr std::array<ExitCodeInfo, 22> kExitCodes{{
    {ExitCode::Ok, "everything was sent (or printed)"},
    {ExitCode::Internal, "an unexpected error inside the sender"},
    {ExitCode::BadUsage, "a bad option, option value or argument"},
    {ExitCode::CoordinateRefused, "refused: a coordinate outside 0..127 (--force sends it modulo 128)"},
    {ExitCode::KeywordRefused, "refused: a text holding ClearLCD, Pixel or Line, which the device would act on"},
    {ExitCode::OffScreenRefused, "refused: a text that leaves the screen (--wrap breaks it over lines)"},
    {ExitCode::BadScript, "a bad script line (file:line) or an unreadable script"},
    {ExitCode::BadPicture, "the picture is missing or is not a PNG, JPEG, GIF, BMP or WebP picture"},
    {ExitCode::PreviewFailed, "the preview picture could not be written"},
    {ExitCode::NoDevice, "no such serial device (--device or BEAMDRAW_PORT)"},
    {ExitCode::PermissionDenied, "no permission to open the serial device"},
    {ExitCode::NotATerminal, "the device is not a serial port (not a terminal)"},
    {ExitCode::RateRefused, "the port refused 76800 baud, or reports another rate"},
    {ExitCode::DeviceVanished, "the serial device went away while sending"},
    {ExitCode::WriteFailed, "the port stopped taking bytes (a write that could not be completed)"},
    {ExitCode::OutputFailed, "standard output could not be written (--dry-run, check, --help)"},
    {ExitCode::UnshowableRefused,
     "refused: a character the device's font cannot show (--force sends '?' in its place)"},
    {ExitCode::ServeFailed, "serve: the page could not listen on its address (a port held, an address not this machine's)"},
    {ExitCode::TwinUnavailable, "serve: the twin cannot run (the kit's image or font is missing or unreadable)"},
    {ExitCode::BudgetTooSmall, "no picture fits in the --budget (the message says what the cheapest takes)"},
    {ExitCode::PortBusy, "the serial device is in use: another program holds it or its lock (another beamdraw-send, say)"},
    {ExitCode::Interrupted,
     "stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT after the command being sent, or at once when the port takes "
     "nothing (port restored)"},
}};

// A scoped enumeration does not turn into an int by itself, so this marks the places where a code
// becomes the process's exit status.
constexpr int toInt(ExitCode code) { return static_cast<int>(code); }

}  // namespace beamdraw::send
