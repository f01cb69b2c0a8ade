// The options beamdraw-send's subcommands share, declared once and added to each
// subcommand they apply to (so its --help lists them) as well as to the program (so they
// may stand before the subcommand too): a new subcommand calls the adders that fit it.
#pragma once

#include "command_line.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace beamdraw::send {

// The shared options as typed; checked once the command line is parsed.
struct SharedValues {
    std::string device, pause, slack, writeTimeout;
    std::vector<std::string> costs;
    bool dryRun = false, force = false, quiet = false, verbose = false;
};

// Where the bytes go and what is said meanwhile: -d/--device, -n/--dry-run, --write-timeout,
// -q/--quiet, -v/--verbose.
// `dryRun`: whether the command can write its bytes to standard output instead (serve cannot).
void addPortOptions(CLI::App& command, SharedValues& values, bool dryRun = true);
// How long the sender waits behind each command: --pause, --cost, --slack.
void addPacingOptions(CLI::App& command, SharedValues& values);
// -f/--force: send what would be refused (composed commands only).
void addForceOption(CLI::App& command, SharedValues& values);

// The values into the options; `port` is BEAMDRAW_PORT's value (nullptr when unset).
// Throws CLI::ValidationError.
void applySharedValues(const SharedValues& values, const char* port, SendOptions& options);

// A duration as the sender takes it ("0" needs no unit). Throws CLI::ValidationError.
std::uint64_t durationOption(const std::string& option, const std::string& text);

}  // namespace beamdraw::send
