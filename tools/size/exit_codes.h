// beamdraw-size's exit codes: one for each kind of failure, so scripts can tell them apart.
// The table is what --help and the README list.
#pragma once

#include <array>
#include <string_view>

namespace beamdraw::size {

enum class ExitCode : int {
    Ok = 0,
    Internal = 1,
    BadOption = 2,
    Unreadable = 3,
    NotArm = 4,
    Stripped = 5,
    Damaged = 6,
    OutputFailed = 7,
};

struct ExitCodeInfo {
    ExitCode code;
    std::string_view meaning;
};

inline constexpr std::array<ExitCodeInfo, 8> kExitCodes{{
    {ExitCode::Ok, "the report was printed"},
    {ExitCode::Internal, "an unexpected error inside beamdraw-size"},
    {ExitCode::BadOption, "a bad option, option value or argument"},
    {ExitCode::Unreadable, "a file is missing or cannot be read (no regular file, too large)"},
    {ExitCode::NotArm, "a file is no ELF file, or one for another machine than the device's 32-bit ARM"},
    {ExitCode::Stripped, "an image has no symbol table (it was stripped)"},
    {ExitCode::Damaged, "an ELF file whose tables do not hold together"},
    {ExitCode::OutputFailed, "standard output could not be written"},
}};

inline int toInt(ExitCode code) { return static_cast<int>(code); }

}  // namespace beamdraw::size
