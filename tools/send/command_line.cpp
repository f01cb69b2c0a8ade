#include "command_line.h"

#include "command/compose.h"
#include "command/script.h"
#include "common/duration.h"
#include "device/service_costs.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <iomanip>
#include <sstream>

namespace beamdraw::send {
namespace {

std::string footer() {
    std::ostringstream out;
    out << "\nEach command goes out as its bytes and a NUL at 76800 baud, 8N1, no flow control; behind\n"
           "each NUL the sender waits while the device draws (worked out from what the command draws and\n"
           "the --cost table, or a fixed --pause). Screen: (0,0) is the bottom-left pixel, y grows upward,\n"
           "both 0..127; text is drawn in the 8 x 8 font with its lower-left corner at (X, Y).\n"
           "Script lines are as for beamdraw-sim: a command a line, # comments, @pause D,\n"
           "@pause-after-nul D, @baud N, @raw TEXT; escapes \\n \\t \\r \\\\ \\0 \\xHH.\n"
           "\nExit codes:\n";
    for (const ExitCodeInfo& info : kExitCodes)
        out << std::setw(5) << toInt(info.code) << "  " << info.meaning << "\n";
    return out.str();
}

std::int64_t number(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        throw CLI::ValidationError("coordinate", "'" + text + "' is not a whole number (coordinates are 0 to 127)");
    return value;
}

// The device's font is Latin-1, a byte a character: a text typed in UTF-8 is turned into
// those bytes where it can be (é is one character, not the two glyphs of its UTF-8).
// Anything else is left as it stands.
std::string toLatin1(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            return text;  // not UTF-8 of Latin-1 characters: the bytes as given
        }
    }
    return out;
}

std::uint64_t duration(const std::string& option, const std::string& text) {
    if (text == "0") return 0;  // no unit needed for none
    try {
        return parseDuration(text);
    } catch (const std::exception& e) {
        throw CLI::ValidationError(option, e.what());
    }
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, const char* port) {
    CLI::App app{"beamdraw-send: composes, checks and sends Beamdraw's drawing commands to the device's "
                 "infrared port, paced so that none is lost.",
                 "beamdraw-send"};
    app.footer(footer());
    app.get_formatter()->column_width(30);
    app.require_subcommand(0, 1);
    app.fallthrough();

    SendOptions options;
    std::string device, pause, writeTimeout;
    std::vector<std::string> costs;
    app.add_option("--device", device, "the serial port (default: $BEAMDRAW_PORT), e.g. /dev/ttyUSB0")
        ->type_name("PORT");
    app.add_flag("--dry-run", options.dryRun,
                 "write the exact bytes (each command and its NUL) to standard output instead");
    app.add_option("--pause", pause, "a fixed pause behind every NUL instead of the one worked out; 0: none")
        ->type_name("DURATION");
    app.add_option("--cost", costs,
                   "a host service's time on the device, NAME=DURATION (" + std::string(device::costNames()) +
                       "), as beamdraw-sim --cost; repeatable")
        ->type_name("NAME=DURATION");
    std::string slack;
    app.add_option("--slack", slack,
                   "more time behind each command on top of its drawing time and margin, e.g. for a USB "
                   "adapter whose bytes leave in 1 ms frames (default 20us, 5ms on a pseudo-terminal)")
        ->type_name("DURATION");
    app.add_option("--write-timeout", writeTimeout, "give up when the port takes no byte for this long (default 10s)")
        ->type_name("DURATION");
    bool version = false;
    app.add_flag("--version", version, "print the kit's version and stop");
    app.add_flag("--force", options.force,
                 "send what would be refused (coordinates modulo 128, keywords in a text), with a warning");

    std::vector<std::string> numbers, words;
    auto* clear = app.add_subcommand("clear", "fill the screen with white (ClearLCD)");
    auto* text = app.add_subcommand("text", "draw a text with its lower-left corner at (X, Y)");
    text->add_flag("--wrap", options.wrap, "break a long text over lines of the font, going down the screen");
    text->add_option("X Y MESSAGE", words, "the place and the text (words are joined by blanks)")->required();
    auto* points = app.add_subcommand("points", "set points: X1 Y1 X2 Y2 ... (as many commands as they need)");
    points->add_option("--colour,--color", options.colour, "black (default), red, green or blue");
    points->add_option("COORDINATES", numbers, "x and y of each point")->required();
    auto* line = app.add_subcommand("line", "draw a line from (X1, Y1) to (X2, Y2)");
    line->add_option("--colour,--color", options.colour, "black (default), red, green or blue");
    line->add_option("X1 Y1 X2 Y2", numbers, "the two end points")->required()->expected(4);
    auto* check = app.add_subcommand("check", "print the host calls the device will make for raw commands, "
                                              "with a warning for each trap; sends nothing");
    check->add_option("COMMAND", options.raw, "a command's text (script escapes such as \\x41 allowed)")->required();
    auto* image = app.add_subcommand("image", "draw a PNG picture, scaled to fit, in the device's inks");
    std::string input, preview;
    image->add_option("FILE", input, "the PNG picture")->required();
    image->add_flag("--dither", options.dither, "Floyd-Steinberg dithering instead of the nearest ink");
    image->add_option("--preview", preview, "write what the device will show as a PNG")->type_name("FILE");
    image->add_option("--preview-scale", options.previewScale, "picture pixels per screen pixel (1..32)")
        ->check(CLI::Range(1u, 32u));
    auto* script = app.add_subcommand("script", "send a script of commands (as for beamdraw-sim)");
    std::string scriptPath = "-";
    script->add_option("FILE", scriptPath, "the script; - (default) reads standard input");

    CommandLine result;
    try {
        app.parse(argc, argv);
        if (version) {
            result.version = true;
            return result;
        }
        if (app.get_subcommands().empty())
            throw CLI::RequiredError("a subcommand (clear, text, points, line, check, image or script)");
        if (!device.empty()) options.device = device;
        else if (port != nullptr && *port != '\0') options.device = port;
        if (!pause.empty()) options.pacing.fixedPause = duration("--pause", pause);
        if (!slack.empty()) {
            options.pacing.slack = duration("--slack", slack);
            options.slackGiven = true;
        }
        if (!writeTimeout.empty()) {
            options.writeTimeout = duration("--write-timeout", writeTimeout);
            if (options.writeTimeout < 1'000'000'000) throw CLI::ValidationError("--write-timeout", "must be 1ms or more");
        }
        for (const std::string& cost : costs) {
            try {
                options.pacing.costs.apply(cost);
            } catch (const std::exception& e) {
                throw CLI::ValidationError("--cost", e.what());
            }
        }
        if (!command::colourByName(options.colour))
            throw CLI::ValidationError("--colour", "'" + options.colour + "' is no ink: black, red, green or blue");
        if (*clear) {
            options.action = Action::Clear;
        } else if (*text) {
            options.action = Action::Text;
            if (words.size() < 3) throw CLI::ValidationError("text", "give X, Y and the text, e.g. text 10 20 Hello");
            options.numbers = {number(words[0]), number(words[1])};
            for (std::size_t i = 2; i < words.size(); ++i) options.message += (i > 2 ? " " : "") + words[i];
            options.message = toLatin1(options.message);
        } else if (*points) {
            options.action = Action::Points;
            if (numbers.size() % 2 != 0)
                throw CLI::ValidationError("points", "give the coordinates in pairs, X1 Y1 X2 Y2 ... (got " +
                                                         std::to_string(numbers.size()) + " numbers)");
            for (const std::string& n : numbers) options.numbers.push_back(number(n));
        } else if (*line) {
            options.action = Action::Line;
            for (const std::string& n : numbers) options.numbers.push_back(number(n));
        } else if (*check) {
            options.action = Action::Check;
            for (std::string& raw : options.raw) {
                try {
                    raw = command::decodeEscapes(raw);
                } catch (const std::invalid_argument& e) {
                    throw CLI::ValidationError("check", e.what());
                }
            }
        } else if (*image) {
            options.action = Action::Image;
            options.input = input;
            if (!preview.empty()) options.preview = preview;
            std::error_code error;
            if (options.preview && (std::filesystem::equivalent(*options.preview, options.input, error) ||
                                    std::filesystem::weakly_canonical(*options.preview, error) ==
                                        std::filesystem::weakly_canonical(options.input, error)))
                throw CLI::ValidationError("--preview", "'" + preview + "' is the picture being read: give another file");
        } else {
            options.action = Action::Script;
            options.input = scriptPath;
        }
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help, for the program or a subcommand
            std::ostringstream out, err;
            app.exit(e, out, err);
            result.message = out.str() + err.str();
            return result;
        }
        result.exit = ExitCode::BadUsage;
        result.message = std::string(e.what()) + "\nRun beamdraw-send --help for the subcommands and options.";
        return result;
    }
    result.options = std::move(options);
    return result;
}

}  // namespace beamdraw::send
