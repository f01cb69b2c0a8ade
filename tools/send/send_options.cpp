/*
 * Declares the shared command-line options and turns their text into the sender's settings in two
 * stages. The adders bind each option to a field of a SharedValues, which parsing fills and which
 * must therefore outlive the parse. applySharedValues then checks the texts and copies them over,
 * with durations in picoseconds; an empty text means the option was not given and leaves the
 * setting as it was.
 */
#include "send_options.h"

#include "common/duration.h"
#include "device/service_costs.h"

namespace beamdraw::send {

void addPortOptions(CLI::App& command, SharedValues& values, bool dryRun) {
    command.add_option("-d,--device", values.device, "the serial port (default: $BEAMDRAW_PORT), e.g. /dev/ttyUSB0")
        ->type_name("PORT");
    if (dryRun)
        command.add_flag("-n,--dry-run", values.dryRun,
                         "write the exact bytes (each command and its NUL) to standard output instead");
    command.add_option("--write-timeout", values.writeTimeout,
                       "give up when the port takes no byte for this long (default 10s)")
        ->type_name("DURATION");
    command.add_flag("-q,--quiet", values.quiet, "say nothing but warnings and errors (no progress, no figures)");
    command.add_flag("-v,--verbose", values.verbose, "name each command on standard error as it is sent");
}

void addPacingOptions(CLI::App& command, SharedValues& values) {
    command.add_option("--pause", values.pause, "a fixed pause behind every NUL instead of the one worked out; 0: none")
        ->type_name("DURATION");
    // One value per --cost, so that the list does not swallow the words behind it, such as a
    // subcommand; repeats are all gathered.
    command.add_option("--cost", values.costs,
                       "a host service's time on the device, NAME=DURATION (" + std::string(device::costNames()) +
                           "), as beamdraw-sim --cost; repeatable")
        ->type_name("NAME=DURATION")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command.add_option("--slack", values.slack,
                       "more time behind each command on top of its drawing time and margin, e.g. for a USB "
                       "adapter whose bytes leave in 1 ms frames (default 20us, 5ms on a pseudo-terminal)")
        ->type_name("DURATION");
}

void addForceOption(CLI::App& command, SharedValues& values) {
    command.add_flag("-f,--force", values.force,
                     "send what would be refused (coordinates modulo 128, keywords in a text), with a warning");
}

std::uint64_t durationOption(const std::string& option, const std::string& text) {
    if (text == "0") return 0;  // no unit needed for none
    try {
        // Any parse failure is rethrown under the option's name, so callers meet one exception
        // type.
        return parseDuration(text);
    } catch (const std::exception& e) {
        throw CLI::ValidationError(option, e.what());
    }
}

void applySharedValues(const SharedValues& values, const char* port, SendOptions& options) {
    options.dryRun = values.dryRun;
    options.force = values.force;
    options.quiet = values.quiet;
    options.verbose = values.verbose;
    if (values.quiet && values.verbose) throw CLI::ValidationError("--quiet", "and --verbose ask for opposites: give one");
    // A typed device wins over the environment's; an empty variable counts as unset.
    if (!values.device.empty()) options.device = values.device;
    else if (port != nullptr && *port != '\0') options.device = port;
    // A typed 0 is the text "0", not an empty one, so it does set a fixed pause of zero.
    if (!values.pause.empty()) options.pacing.fixedPause = durationOption("--pause", values.pause);
    if (!values.slack.empty()) {
        options.pacing.slack = durationOption("--slack", values.slack);
        // Tells a typed slack from the default even when both have the same value.
        options.slackGiven = true;
    }
    if (!values.writeTimeout.empty()) {
        options.writeTimeout = durationOption("--write-timeout", values.writeTimeout);
        // SerialPort divides this by 1'000'000'000 into whole milliseconds: 500us would become 0,
        // and a write would give up the first time the port is full.
        if (options.writeTimeout < 1'000'000'000) throw CLI::ValidationError("--write-timeout", "must be 1ms or more");
    }
    for (const std::string& cost : values.costs) {
        try {
            options.pacing.costs.apply(cost);
        } catch (const std::exception& e) {
            throw CLI::ValidationError("--cost", e.what());
        }
    }
}

}  // namespace beamdraw::send
