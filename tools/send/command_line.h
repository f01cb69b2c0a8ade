// beamdraw-send's command line (CLI11): a subcommand and its options, or the exit code
// and message for a bad one. --help lists the subcommands, options and exit codes.
#pragma once

#include "exit_codes.h"

#include "picture/picture_pipeline.h"

#include "command/pacing.h"
#include "common/listen_address.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace beamdraw::send {

enum class Action { Clear, Text, Points, Line, Check, Image, Script, Serve };

struct SendOptions {
    Action action = Action::Script;
    std::optional<std::filesystem::path> device;  // --device, else BEAMDRAW_PORT
    bool dryRun = false;
    bool quiet = false;    // no progress line, no figures, no notes
    bool verbose = false;  // each command named as it is sent
    command::PaceSettings pacing;
    bool slackGiven = false;  // --slack: also on a pseudo-terminal, whose own default is larger
    std::uint64_t writeTimeout = 10'000'000'000'000;  // 10 s: a port that takes nothing that long is stuck
    bool force = false;
    bool wrap = false;
    std::string colour = "black";
    std::vector<std::int64_t> numbers;  // coordinates, in order
    std::string message;                // text: its words joined by blanks, UTF-8 as typed
    std::vector<std::string> raw;       // check: the command texts, escapes decoded
    std::filesystem::path input;        // image, script: the file or -
    std::optional<std::filesystem::path> preview;
    unsigned previewScale = 1;
    ListenAddress serveAddress;  // serve: where the page is served
    std::optional<std::filesystem::path> twinImage;  // serve: the twin's image (default: the kit's)
    PictureSettings picture;            // image: placing, inks, dithering, budget (pacing: above)
};

struct CommandLine {
    std::optional<SendOptions> options;  // empty: stop with `exit` after printing `message`
    bool version = false;                // --version: print the kit's version and stop
    ExitCode exit = ExitCode::Ok;
    std::string message;
};

// `port` is BEAMDRAW_PORT's value (nullptr when unset).
CommandLine parseCommandLine(int argc, const char* const* argv, const char* port);

}  // namespace beamdraw::send
