#include "command_line.h"

#include "command/compose.h"
#include "command/script.h"
#include "common/duration.h"
#include "device/service_costs.h"

#include "send_options.h"

#include "cli/kit_cli.h"

#include <charconv>
#include <iomanip>
#include <sstream>

namespace beamdraw::send {
namespace {

// Where a subcommand's help sends the reader for what all of them share.
std::string subcommandFooter() {
    return "\nThe shared options may also stand before the subcommand. -- ends the options: what follows\n"
           "is arguments, even when it begins with -. beamdraw-send --help lists the exit codes.";
}

std::string footer() {
    std::ostringstream out;
    out << "\nEach command goes out as its bytes and a NUL at 76800 baud, 8N1, no flow control; behind\n"
           "each NUL the sender waits while the device draws (worked out from what the command draws and\n"
           "the --cost table, or a fixed --pause). Screen: (0,0) is the bottom-left pixel, y grows upward,\n"
           "both 0..127; text is drawn in the 8 x 8 font with its lower-left corner at (X, Y).\n"
           "Script lines are as for beamdraw-sim: a command a line, # comments, @pause D,\n"
           "@pause-after-nul D, @baud N, @raw TEXT; escapes \\n \\t \\r \\\\ \\0 \\xHH.\n"
           "Each subcommand's --help lists the options it takes; -- ends the options (what follows is\n"
           "arguments, even when it begins with -).\n\n"
        << cli::exitCodeTable(kExitCodes);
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

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, const char* port) {
    CLI::App app{"beamdraw-send: composes, checks and sends Beamdraw's drawing commands to the device's "
                 "infrared port, paced so that none is lost.",
                 "beamdraw-send"};
    cli::useKitStyle(app);
    app.footer(footer());
    app.require_subcommand(0, 1);
    app.fallthrough();

    SendOptions options;
    SharedValues shared;
    // Before the subcommand too, as "beamdraw-send --device PORT text ...".
    addPortOptions(app, shared);
    addPacingOptions(app, shared);
    addForceOption(app, shared);
    cli::addVersionFlag(app, "print the kit's version and stop");

    // Each subcommand takes the shared options that apply to it, so its --help lists them.
    const auto sending = [&](const char* name, const char* description) {
        CLI::App* command = app.add_subcommand(name, description);
        command->footer(subcommandFooter());
        addPortOptions(*command, shared);
        addPacingOptions(*command, shared);
        return command;
    };
    std::vector<std::string> numbers, words;
    auto* clear = sending("clear", "fill the screen with white (ClearLCD)");
    auto* text = sending("text", "draw a text with its lower-left corner at (X, Y)");
    text->add_flag("-w,--wrap", options.wrap, "break a long text over lines of the font, going down the screen");
    addForceOption(*text, shared);
    text->add_option("X Y MESSAGE", words,
                     "the place and the text (words are joined by blanks; -- before a text that begins with -)")
        ->required();
    auto* points = sending("points", "set points: X1 Y1 X2 Y2 ... (as many commands as they need)");
    points->add_option("-c,--colour,--color", options.colour, "black (default), red, green or blue")->type_name("INK");
    addForceOption(*points, shared);
    points->add_option("COORDINATES", numbers, "x and y of each point")->required();
    auto* line = sending("line", "draw a line from (X1, Y1) to (X2, Y2)");
    line->add_option("-c,--colour,--color", options.colour, "black (default), red, green or blue")->type_name("INK");
    addForceOption(*line, shared);
    line->add_option("X1 Y1 X2 Y2", numbers, "the two end points")->required();
    auto* check = app.add_subcommand("check", "print the host calls the device will make for raw commands, "
                                              "with a warning for each trap; sends nothing");
    check->footer(subcommandFooter());
    addPacingOptions(*check, shared);  // the pause it shows
    check->add_option("COMMAND", options.raw, "a command's text (script escapes such as \\x41 allowed)")->required();
    auto* image = sending("image", "draw a PNG picture, scaled to fit, in the device's inks");
    std::string input, preview;
    image->add_option("FILE", input, "the PNG picture; - reads standard input")->required();
    image->add_flag("--dither", options.dither, "Floyd-Steinberg dithering instead of the nearest ink");
    image->add_option("-o,--preview", preview, "write what the device will show as a PNG; - writes it to standard "
                                                "output")
        ->type_name("FILE");
    image->add_option("--preview-scale", options.previewScale, "picture pixels per screen pixel (1..32)")
        ->type_name("N")
        ->check(CLI::Range(1u, 32u));
    auto* script = sending("script", "send a script of commands (as for beamdraw-sim)");
    std::string scriptPath;
    script->add_option("FILE", scriptPath, "the script; - (default) reads standard input");

    CommandLine result;
    try {
        std::vector<std::string> rest = cli::parse(app, argc, argv);
        if (app.get_subcommands().empty())
            throw CLI::RequiredError("a subcommand (clear, text, points, line, check, image or script)");
        if (*text) cli::addRest(rest, {}, &words);
        else if (*points || *line) cli::addRest(rest, {}, &numbers);
        else if (*check) cli::addRest(rest, {}, &options.raw);
        else if (*image) cli::addRest(rest, {&input});
        else if (*script) cli::addRest(rest, {&scriptPath});
        else cli::addRest(rest, {});
        applySharedValues(shared, port, options);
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
            cli::requireArgument(!numbers.empty(), "COORDINATES");
            if (numbers.size() % 2 != 0)
                throw CLI::ValidationError("points", "give the coordinates in pairs, X1 Y1 X2 Y2 ... (got " +
                                                         std::to_string(numbers.size()) + " numbers)");
            for (const std::string& n : numbers) options.numbers.push_back(number(n));
        } else if (*line) {
            options.action = Action::Line;
            if (numbers.size() != 4)
                throw CLI::ValidationError("line", "give the two end points, X1 Y1 X2 Y2 (got " +
                                                       std::to_string(numbers.size()) + " numbers)");
            for (const std::string& n : numbers) options.numbers.push_back(number(n));
        } else if (*check) {
            options.action = Action::Check;
            cli::requireArgument(!options.raw.empty(), "COMMAND");
            for (std::string& raw : options.raw) {
                try {
                    raw = command::decodeEscapes(raw);
                } catch (const std::invalid_argument& e) {
                    throw CLI::ValidationError("check", e.what());
                }
            }
        } else if (*image) {
            options.action = Action::Image;
            cli::requireArgument(!input.empty(), "FILE");
            options.input = input;
            if (!preview.empty()) options.preview = preview;
            std::error_code error;
            if (options.preview && *options.preview != "-" && input != "-" &&
                (std::filesystem::equivalent(*options.preview, options.input, error) ||
                 std::filesystem::weakly_canonical(*options.preview, error) ==
                     std::filesystem::weakly_canonical(options.input, error)))
                throw CLI::ValidationError("--preview", "'" + preview + "' is the picture being read: give another file");
            if (options.preview && *options.preview == "-" && options.dryRun)
                throw CLI::ValidationError("--preview", "- is standard output, where --dry-run writes the bytes: "
                                                        "give the preview a file");
        } else {
            options.action = Action::Script;
            options.input = scriptPath.empty() ? "-" : scriptPath;
        }
    } catch (const CLI::CallForVersion&) {
        result.version = true;
        return result;
    } catch (const CLI::CallForHelp&) {
        // --help, for the program or a subcommand
        const auto chosen = app.get_subcommands();
        result.message = chosen.empty() ? app.help() : chosen.front()->help("beamdraw-send");
        return result;
    } catch (const CLI::ParseError& e) {
        const auto chosen = app.get_subcommands();
        result.exit = ExitCode::BadUsage;
        result.message = cli::describe(app, e,
                                       chosen.empty() ? "Run beamdraw-send --help for the subcommands and options."
                                                      : "Run beamdraw-send " + chosen.front()->get_name() +
                                                            " --help for its options.");
        return result;
    }
    result.options = std::move(options);
    return result;
}

}  // namespace beamdraw::send
