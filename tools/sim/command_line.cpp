/*
 * Turns the simulator's arguments into a SimConfig, or into a message and an exit code. CLI11
 * first stores the arguments: plain flags and numbers straight into the config, and durations,
 * lists, file names and addresses as text. After that the text is converted, defaults that depend
 * on other options are filled in and combinations are checked, in an order that matters since
 * later steps read what earlier ones set. The helpers report a bad value by throwing
 * CLI::ValidationError, which parseCommandLine catches and turns into ExitCode::BadOption.
 */
#include "command_line.h"

#include "common/output_file.h"
#include "device/service_costs.h"
#include "device/speed_table.h"

#include "cli/kit_cli.h"
#include "common/input_file.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace beamdraw::sim {
namespace {

// For names that compare without regard to case. toupper is undefined for a negative char, hence
// the unsigned char parameter.
std::string upper(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::toupper(c); });
    return result;
}

// Reads a duration and names the option in the error: parseDuration's std::invalid_argument alone
// would pass by the handlers in parseCommandLine, which catch CLI11's errors.
std::uint64_t duration(const std::string& option, const std::string& text) {
    try {
        return parseDuration(text);
    } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(option, e.what());
    }
}

// A count of handler calls, in decimal digits alone (no sign: CLI11 would wrap "-1").
std::uint64_t callCount(const std::string& option, const std::string& text) {
    constexpr std::uint64_t kMostCalls = 1'000'000'000'000;  // far more than the longest run makes
    std::uint64_t value = 0;
    // from_chars stops at the first character that is no digit and reports no error for it: 12x
    // gives 12 with end at the x, so end must be the end of the text. A number too large for 64
    // bits comes back as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc{} ||
        end != text.data() + text.size() || value > kMostCalls)
        throw CLI::ValidationError(option, "'" + text + "' is no count of handler calls: give a whole number from 0 to " +
                                               std::to_string(kMostCalls));
    return value;
}

// The outputs are written at the end of the run: one that names an input (a trace over
// the script) or the other output would destroy it.
void checkOutputsAreNotInputs(const SimConfig& config) {
    using Named = std::pair<std::string, std::filesystem::path>;
    // The image and the font count as inputs in every run, also when they are the kit's own, so no
    // output may name them.
    std::vector<Named> inputs{{"the image", config.elf}, {"the font", config.font}};
    // A - is a standard stream and not a file of that name, so it stays out of the comparison,
    // here and for --png and --trace below.
    if (config.script && *config.script != "-") inputs.emplace_back("the script", *config.script);
    std::vector<Named> outputs;
    if (config.png && config.trace && *config.png == "-" && *config.trace == "-")
        throw CLI::ValidationError("--trace", "- is standard output, where --png - already writes: give each its own");
    if (config.png && *config.png != "-") outputs.emplace_back("--png", *config.png);
    if (config.trace && *config.trace != "-") outputs.emplace_back("--trace", *config.trace);
    if (config.coverage) outputs.emplace_back("--coverage", *config.coverage);
    const auto noun = [](const std::string& option) {
        return option == "--png" ? "picture" : option == "--trace" ? "trace" : "tracefile";
    };
    for (const auto& [option, output] : outputs)
        for (const auto& [input, path] : inputs)
            if (namesSameFile(output, path))
                throw CLI::ValidationError(option, "'" + output.string() + "' is " + input +
                                                       ", which the run reads: write to another file");
    // j stays below i, so each pair is compared once and the later output takes the blame: --png a
    // --coverage a fails as --coverage, saying that a is the --png picture too.
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (namesSameFile(outputs[i].second, outputs[j].second))
                throw CLI::ValidationError(outputs[i].first, "'" + outputs[i].second.string() + "' is the " +
                                                                 outputs[j].first + " " + noun(outputs[j].first) +
                                                                 " too: give each its own file");
}

// NAME=VALUE, split at the first '='.
std::pair<std::string, std::string> assignment(const std::string& option, const std::string& text,
                                               const std::string& example) {
    // Both sides must have text: 50ms=3 has its sign at index 4 of 6 characters and splits into
    // 50ms and 3, while =3 and 50ms= are refused. A further = stays in the value.
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
        throw CLI::ValidationError(option, "'" + text + "' is not of the form " + example);
    return {text.substr(0, equals), text.substr(equals + 1)};
}

// One argument alone is the image when it is an ELF file, and otherwise the script (the
// kit's own image runs it). An ELF file begins with 0x7F 'E' 'L' 'F'; a script never does.
// A path that does not exist is the image when it is named like one.
bool isElfFile(const std::string& path) {
    if (path == "-") return false;
    std::error_code error;
    // With nothing to read, the name decides: a missing new.elf counts as the image, a missing
    // demo.txt as the script.
    if (!std::filesystem::exists(path, error)) return std::filesystem::path(path).extension() == ".elf";
    if (nonRegularKind(path)) return false;  // a FIFO or a device: never opened here
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    // A file shorter than four bytes makes read() fail and so is no ELF file.
    return in.read(magic, 4) && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// CLI11 fills the positionals in order, so a lone argument lands in elf even when it is a script;
// swapping leaves elf empty, which later means the kit's image. Two arguments are left as they
// stand, with no look at their contents.
void sortPositionals(std::string& elf, std::string& script) {
    if (!elf.empty() && script.empty() && !isElfFile(elf)) std::swap(elf, script);
}

// The text that follows the option list in --help. The exit codes come from kExitCodes rather than
// being typed here, so the table follows that list.
std::string footer() {
    std::ostringstream out;
    out << "\nWithout ELF the kit's own image runs: share/beamdraw/Beamdraw.elf beside the bin folder of\n"
           "beamdraw-sim (build/share/beamdraw in the build tree), so beamdraw-sim SCRIPT, beamdraw-sim --pty\n"
           "and beamdraw-sim --serve 8080 need no image. One argument that is not an ELF file is the script.\n"
           "A short option for the ones used most: -o (--png), -t (--trace), -q, -v, -V, -h; -- ends the\n"
           "options (what follows is the image and the script, even when it begins with -).\n"
           "\nScript lines (each command is sent with a NUL behind it):\n"
           "  Print(10,20,Hello)     a command\n"
           "  # comment              nothing, as a blank line\n"
           "  @pause 50ms            the sender stays silent that long\n"
           "  @press                 the button is pushed once everything before has been sent\n"
           "  @baud 38400            the sender's bit rate from here on\n"
           "  @raw TEXT              the bytes of TEXT without a NUL\n"
           "  @pause-after-nul 5ms   from here on the sender pauses that long behind each NUL instead of\n"
           "                         pacing (0: back to back)\n"
           "  escapes                \\n \\t \\r \\\\ \\0 \\xHH\n"
           "\nThe run ends when the button is pushed (@press, Enter with --pty, the page's button\n"
           "with --serve), when the script is used up and all of it has been received and drawn\n"
           "(the simulator then pushes the button itself, so the application leaves as on the\n"
           "device), at --max-time, or on SIGINT/SIGTERM.\n"
           "Screen origin (0,0) is the bottom-left pixel, y grows upward.\n\n"
        << cli::exitCodeTable(kExitCodes);
    return out.str();
}

}  // namespace

// Takes a speed as its number or its name, in either case and with or without SPEED_. For example,
// Medium becomes MEDIUM, which matches the table's SPEED_MEDIUM once the prefix is added. Anything
// else gives nullopt, and the caller makes the error.
std::optional<std::uint32_t> speedByName(std::string_view name) {
    for (std::uint32_t speed = 1; speed <= 5; ++speed) {
        // Used below without a check, so device::speedSetting must have a setting for each number
        // from 1 to 5.
        const auto setting = device::speedSetting(speed);
        const std::string wanted = upper(name);
        if (wanted == std::to_string(speed) || wanted == setting->name || "SPEED_" + wanted == setting->name)
            return speed;
    }
    return std::nullopt;
}

// Ends with a finished config, a version request, a help text, or a message with an exit code. The
// options are bound to local variables and to config, which CLI11 writes during cli::parse, so a
// variable bound to an option must live at least until then.
CommandLine parseCommandLine(int argc, const char* const* argv) {
    CLI::App app{"beamdraw-sim: runs the Beamdraw image as TaveloOS would and shows what the screen shows.",
                 "beamdraw-sim"};
    cli::useKitStyle(app);
    app.footer(footer());

    SimConfig config;
    std::string elf, script;
    // Kept as text until after parsing, so that defaults and given values go through the same
    // duration(). An empty string means that the option was not given; the defaults set here are
    // shown in --help by capture_default_str.
    std::string maxTime, callLimit = "10s", overhead = "20us", pauseAfterNul, speedDelay;
    std::vector<std::string> costs, speedChanges, pressTimes, pressCounts;
    std::string png, trace, coverage, serve, ptyLink, font = config.font.string();
    std::string gdbEndpoint;

    app.add_option("ELF", elf, "the firmware image (default: the kit's own Beamdraw.elf)")->type_name("FILE");
    app.add_option("SCRIPT", script, "commands to send over infrared; - reads standard input")->type_name("FILE");
    app.add_flag("--pty", config.pty,
                 "open a pseudo-terminal and print its path: what a serial program writes there enters the "
                 "infrared line as it arrives; Enter on standard input pushes the button");
    app.add_option("--pty-link", ptyLink,
                   "with --pty (implied): make PATH a symbolic link to the terminal for the run, so a sender can "
                   "always open PATH (made only where nothing stands or over a link a killed run left)")
        ->type_name("PATH");
    app.add_flag("--pty-lines", config.ptyLines,
                 "with --pty: a line end (CR, LF or CR LF) ends a command as a NUL does, for typing in "
                 "picocom or socat");
    app.add_flag("--repace-pty", config.repacePty,
                 "with --pty: the simulator adds the drawing pause behind each NUL from the terminal, so a sender "
                 "that does not pause loses nothing (the device would lose bytes; the summary says so)");
    // One flag with two spellings: the ! makes --no-realtime store false.
    app.add_flag("--realtime,!--no-realtime", config.realtime,
                 "pace the device's time to the wall clock (always so with --pty; the default with --serve)");
    app.add_flag("--exact", config.exact,
                 "run every instruction on the emulated CPU: no status poll or idle call accounted at once, no block run on the host "
                 "(the same results, much slower; for comparison)");
    app.add_flag("-v,--verbose,--echo,!--no-echo", config.echo,
                 "print each command as the firmware takes it (default: on with --pty)");
    app.add_flag("-q,--quiet", config.quiet,
                 "print no menu line and no summary (the pty's path, the page's address and the GDB port still "
                 "show: they are needed to connect)");
    app.add_option("--serve", serve,
                   "show the running device in the browser at http://ADDRESS:PORT/ (default address 127.0.0.1; "
                   "port 0 picks a free one); a run that only the button ends keeps its page up until Ctrl-C")
        ->type_name("[ADDRESS:]PORT");
    app.add_flag("--wait-for-page", config.waitForPage, "with --serve: start the run once a page is watching");
    app.add_flag("--stay", config.stay,
                 "with --serve: keep the page up after a run that ends by itself (a script, --max-time) until Ctrl-C");
    app.add_option("--restarts", config.restarts, "start the application this many more times after it leaves (0..1000)")
        ->type_name("N")
        ->check(CLI::Range(0u, 1000u));
    // No default is stored here, since it depends on --pty, --serve and the script; config.maxTime
    // gets its value after parsing.
    app.add_option("--max-time", maxTime, "stop after this much device time; 0: no limit (default 10min, none with --pty or "
                   "--serve without a script)")
        ->type_name("DURATION");
    app.add_option("--call-limit", callLimit, "a single call into the image longer than this is a fault")
        ->capture_default_str()
        ->type_name("DURATION");
    app.add_option("--overhead", overhead, "the host's own time between two handler calls")
        ->capture_default_str()
        ->type_name("DURATION");
    app.add_option("--cost", costs,
                   "a host service's time, NAME=DURATION (" + std::string(device::costNames()) +
                       ", or a service name); repeatable")
        ->type_name("NAME=DURATION");
    app.add_option("--baud", config.baud, "the sender's bit rate (1..10000000)")
        ->capture_default_str()
        ->type_name("N")
        ->check(CLI::Range(1u, 10'000'000u));
    app.add_option("--pause-after-nul", pauseAfterNul,
                   "the script's sender waits this long behind each NUL instead of pacing; 0: back to back")
        ->type_name("DURATION");
    // Becomes a bool only after parsing, where a word other than auto and none is refused.
    std::string pacing = "auto";
    app.add_option("--pacing", pacing,
                   "auto: behind each NUL the script's sender waits while the command is drawn, as beamdraw-send "
                   "does (from the --cost table); none: back to back")
        ->capture_default_str()
        ->type_name("auto|none");
    app.add_flag("--allow-loss", config.allowLoss, "end with 0 even when bytes were lost or garbled on the link");
    app.add_option("--speed-delay", speedDelay,
                   "a clock the application asks for takes effect only this much later")
        ->type_name("DURATION");
    app.add_option("--speed-change", speedChanges,
                   "the host switches to an eSpeed by itself at a time, TIME=SPEED (e.g. 50ms=3 or "
                   "50ms=SPEED_MEDIUM); repeatable")
        ->type_name("TIME=SPEED");
    app.add_option("--press-at", pressTimes, "the button goes down at this device time; repeatable")
        ->type_name("DURATION");
    app.add_option("--press-after", pressCounts,
                   "the button goes down after this many handler calls (counted over the whole run); repeatable")
        ->type_name("CALLS");
    app.add_option("-o,--png", png, "write the screen as a PNG picture at the end; - writes it to standard output "
                                    "(the run's text then goes to standard error)")
        ->type_name("FILE");
    app.add_option("--scale", config.scale, "picture pixels per screen pixel (1..32)")
        ->capture_default_str()
        ->type_name("N")
        ->check(CLI::Range(1u, 32u));
    app.add_flag("--watch", config.watch,
                 "with --png: rewrite the picture while the device runs, after a screen change, at most once "
                 "per --watch-interval of wall time (the last state is always written)");
    std::string watchInterval = "200ms";
    app.add_option("--watch-interval", watchInterval, "with --watch: the shortest wall time between two pictures")
        ->capture_default_str()
        ->type_name("DURATION");
    app.add_option("-t,--trace", trace, "write every host call as JSON Lines; - streams them to standard output")
        ->type_name("FILE");
    // The option says what to leave out, the config what to keep, so traceIdleButton gets the
    // opposite value below.
    bool quietButton = false;
    app.add_flag("--trace-no-idle", quietButton,
                 "leave the button reads that found it released out of the trace (an idle application reads "
                 "it tens of thousands of times a second)");
    app.add_option("--coverage", coverage,
                   "add the image's line and branch coverage of this run to an lcov tracefile (made if missing; "
                   "genhtml shows it)")
        ->type_name("FILE");
    app.add_option("--gdb", gdbEndpoint,
                   "listen for a GDB client (gdb-multiarch) on [ADDRESS:]PORT (address 127.0.0.1 unless "
                   "given; port 0 picks a free one) and halt before the first instruction until it attaches")
        ->type_name("[ADDRESS:]PORT");
    app.add_flag("--reload", config.reload,
                 "watch the image file: a new complete image written there is started as TaveloOS starts an "
                 "application (the script, pty or page go on)");
    app.add_option("--font", font, "the console font for text (default: the kit's own Lat15-VGA8.psf.gz)")
        ->type_name("FILE");
    cli::addVersionFlag(app, "print the kit's version (with ELF also the image's build ID) and stop");

    // One value per occurrence: a list option must not swallow the image path behind it.
    for (const char* name : {"--cost", "--speed-change", "--press-at", "--press-after"})
        app.get_option(name)->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

    CommandLine result;
    try {
        std::vector<std::string> rest;
        try {
            rest = cli::parse(app, argc, argv);
        } catch (const CLI::CallForVersion&) {
            // Sorting first keeps a lone script out of versionImage, which is then empty: only an
            // image has a build ID to print.
            sortPositionals(elf, script);
            result.version = true;
            result.versionImage = elf;
            return result;
        }
        // What cli::parse left in rest, the arguments behind --, goes to elf and script here, so
        // the sorting below must come after it.
        cli::addRest(rest, {&elf, &script});
        // An empty value (an unset shell variable) names nothing: refused, not taken as the
        // option left out, which would run on and end with 0 without the picture asked for.
        for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"--png", &png},
                                          {"--trace", &trace}, {"--coverage", &coverage}, {"--serve", &serve},
                                          {"--pty-link", &ptyLink}, {"--max-time", &maxTime},
                                          {"--pause-after-nul", &pauseAfterNul}, {"--speed-delay", &speedDelay}})
            if (app.count(name) > 0 && value->empty())
                throw CLI::ValidationError(name, "an empty value names nothing: give one, or leave the option out");
        sortPositionals(elf, script);
        config.elf = elf.empty() ? kitDataFile("Beamdraw.elf") : std::filesystem::path(elf);
        // Only the kit's image is looked for here, since the advice in the message fits no other.
        // It returns rather than throws, because a CLI11 error would end as BadOption instead of
        // ElfUnreadable.
        if (elf.empty() && !std::filesystem::exists(config.elf)) {
            result.exit = ExitCode::ElfUnreadable;
            result.message = "no image given, and the kit's own image " + config.elf.string() +
                             " is missing (is the kit installed? in the build tree, make firmware makes it): give "
                             "the image's path, e.g. build/firmware/Beamdraw.elf";
            return result;
        }
        // config.script stays unset when no script is named; the checks below rely on that to tell
        // a script from none.
        if (!script.empty()) config.script = script;
        if (!serve.empty()) {
            try {
                config.serve = parseListenAddress(serve);
            } catch (const std::invalid_argument& e) {
                throw CLI::ValidationError("--serve", e.what());
            }
        }
        // An option that would have no effect alone is refused rather than ignored. These tests
        // read config.serve and so follow its conversion.
        if (config.waitForPage && !config.serve) throw CLI::ValidationError("--wait-for-page", "needs --serve");
        if (config.stay && !config.serve) throw CLI::ValidationError("--stay", "needs --serve");
        // --serve runs in real time unless a spelling of the flag was given; one that was given
        // keeps the value it stored.
        if (config.serve && app.count("--no-realtime") == 0) config.realtime = true;
        // Sets pty before the options that need it are tested: --pty-link PATH with --pty-lines is
        // accepted without --pty.
        if (!ptyLink.empty()) {
            config.ptyLink = ptyLink;
            config.pty = true;
        }
        // A terminal's bytes arrive in wall time, so --no-realtime has no effect with --pty.
        if (config.pty) config.realtime = true;
        if (config.ptyLines && !config.pty) throw CLI::ValidationError("--pty-lines", "needs --pty");
        if (config.repacePty && !config.pty) throw CLI::ValidationError("--repace-pty", "needs --pty");
        // Without a choice by the user, commands are printed for a pty unless --quiet is given. A
        // choice stands, so --echo with --quiet still sets echo.
        if (app.count("--echo") == 0 && app.count("--no-echo") == 0) config.echo = config.pty && !config.quiet;
        // A live sender has no end of its own: without a script nothing ends the run but the button.
        const bool liveOnly = config.pty || (config.serve && script.empty());
        // A given time wins, then 0 (no limit) for a live run, then the default in SimConfig. So
        // --serve with a script keeps the default limit, --serve alone has none, and --pty has
        // none even with a script.
        config.maxTime = maxTime.empty() ? (liveOnly ? 0 : config.maxTime) : duration("--max-time", maxTime);
        config.callLimit = duration("--call-limit", callLimit);
        // With a limit of 0, any call that takes time would count as a fault.
        if (config.callLimit == 0) throw CLI::ValidationError("--call-limit", "must be longer than 0");
        config.handlerOverhead = duration("--overhead", overhead);
        // Unset and 0 differ: unset leaves the pause to the pacing, 0 sends back to back. So only
        // a given option is converted.
        if (!pauseAfterNul.empty()) config.pauseAfterNul = duration("--pause-after-nul", pauseAfterNul);
        if (pacing != "auto" && pacing != "none")
            throw CLI::ValidationError("--pacing", "'" + pacing + "' is no pacing: auto or none");
        config.pacing = pacing == "auto";
        if (!speedDelay.empty()) config.speedDelay = duration("--speed-delay", speedDelay);
        // Applied in command-line order to the costs the config starts with. A bad entry throws
        // std::invalid_argument, which has to become a CLI11 error to reach the handler below.
        for (const std::string& text : costs) {
            try {
                config.costs.apply(text);
            } catch (const std::invalid_argument& e) {
                throw CLI::ValidationError("--cost", e.what());
            }
        }
        for (const std::string& text : speedChanges) {
            // 50ms=medium gives 50ms and medium; the speed is looked up first, so with both halves
            // wrong the message is about the speed.
            const auto [at, name] = assignment("--speed-change", text, "TIME=SPEED, e.g. 50ms=3");
            const auto speed = speedByName(name);
            if (!speed)
                throw CLI::ValidationError("--speed-change", "'" + name + "' is no speed the host offers: 1..5 or "
                                                             "SPEED_VERY_LOW .. SPEED_VERY_HIGH");
            config.speedChanges.push_back({duration("--speed-change", at), *speed});
        }
        for (const std::string& text : pressTimes) config.pressTimes.push_back(duration("--press-at", text));
        for (const std::string& text : pressCounts) config.pressAfterCalls.push_back(callCount("--press-after", text));
        if (!png.empty()) config.png = png;
        if (config.watch && !config.png) throw CLI::ValidationError("--watch", "needs --png FILE to write to");
        if (config.watch && *config.png == "-")
            throw CLI::ValidationError("--watch", "rewrites a file as the device runs: give --png a file, not -");
        config.watchInterval = duration("--watch-interval", watchInterval);
        // Asked by count, as the variable holds 200ms even when the option is absent.
        if (app.count("--watch-interval") > 0 && !config.watch)
            throw CLI::ValidationError("--watch-interval", "needs --watch");
        if (!trace.empty()) config.trace = trace;
        config.traceIdleButton = !quietButton;
        if (quietButton && !config.trace) throw CLI::ValidationError("--trace-no-idle", "needs --trace FILE");
        if (!coverage.empty()) config.coverage = coverage;
        config.font = font;
        // Asked by count, so that an empty value also reaches parseListenAddress instead of
        // passing as no --gdb.
        if (app.count("--gdb") > 0) {
            try {
                config.gdb = parseListenAddress(gdbEndpoint);
            } catch (const std::invalid_argument& e) {
                throw CLI::ValidationError("--gdb", e.what());
            }
        }
        // Any one of the four gives the run something to do; with --gdb alone there are no
        // commands, but a debugger can run the image.
        if (!config.script && !config.pty && !config.gdb && !config.serve)
            throw CLI::ValidationError("SCRIPT",
                                       "give a script of commands, - for standard input, --pty, --gdb or --serve");
        if (config.pty && config.script && *config.script == "-")
            throw CLI::ValidationError("SCRIPT", "with --pty standard input is the button key: give the script as a file");
        // Comes last because it compares the image, font, script, picture, trace and coverage
        // paths, which are complete in config only now.
        checkOutputsAreNotInputs(config);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a CLI::ParseError, so this handler must stand before the general
        // one, which would report --help as a bad option.
        result.message = app.help();
        return result;
    } catch (const CLI::ParseError& e) {
        result.exit = ExitCode::BadOption;
        result.message = cli::describe(app, e, "Run beamdraw-sim --help for the options.");
        return result;
    }
    // The config is handed over only when every step above has passed; the earlier returns leave
    // result.config as it was made.
    result.config = std::move(config);
    return result;
}

}  // namespace beamdraw::sim
