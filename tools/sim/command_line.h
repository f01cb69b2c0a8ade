// The simulator's command line (CLI11): options into a SimConfig, or the exit code and
// message for a bad one. --help lists the options, the script format and the exit codes.
#pragma once

#include "exit_codes.h"
#include "sim_config.h"

#include <optional>
#include <string>

namespace beamdraw::sim {

struct CommandLine {
    std::optional<SimConfig> config;  // empty: stop with `exit` after printing `message`
    ExitCode exit = ExitCode::Ok;
    std::string message;              // help text (exit Ok) or the error (BadOption)
    bool version = false;             // --version: print the version and stop
    std::filesystem::path versionImage;  // with --version: the image named, if any, for its build ID
};

CommandLine parseCommandLine(int argc, const char* const* argv);

// "5", "SPEED_VERY_HIGH", "very_high": an eSpeed value the host offers.
std::optional<std::uint32_t> speedByName(std::string_view name);

}  // namespace beamdraw::sim
