/*
 * Turns the argument list and the environment's port value into one CommandLine, holding either a
 * filled SendOptions or a message and an exit code. CLI11 writes some values straight into the
 * options and others into local strings, which are converted and checked against one another once
 * the parse itself has succeeded. The helpers report a bad value as CLI::ValidationError, so one
 * found late ends in the same handler as one CLI11 finds itself. Coordinates are only checked to
 * be whole numbers here; their range is left to the composer, which --force can overrule.
 */
#include "command_line.h"

#include "command/compose.h"
#include "command/script.h"
#include "common/duration.h"
#include "common/output_file.h"
#include "device/service_costs.h"

#include "send_options.h"

#include "cli/kit_cli.h"

#include <charconv>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace beamdraw::send {
namespace {

// Where a subcommand's help sends the reader for what all of them share.
std::string subcommandFooter() {
    return "\nThe shared options may also stand before the subcommand. -- ends the options: what follows\n"
           "is arguments, even when it begins with -. beamdraw-send --help lists the exit codes.";
}

// CLI11's range lets "nan" through (it compares false with both ends), which would dither
// with no meaning: refused in the range's own words.
CLI::Validator notANumberRefused(double low, double high) {
    // CLI11 takes an empty string as acceptance and any other as the refusal's message. Text that
    // does not convert to a number passes here and is left to the Range check beside it. The empty
    // second argument is the validator's description, so it adds nothing to the option's help.
    return CLI::Validator(
        [low, high](const std::string& text) {
            double value = 0;
            if (CLI::detail::lexical_cast(text, value) && std::isnan(value))
                return "Value " + text + " not in range " + std::to_string(low) + " to " + std::to_string(high);
            return std::string();
        },
        "");
}

// The exit codes are rendered from kExitCodes, so an entry added there shows up in the help by
// itself; the rest is fixed text to be kept in step with the code by hand.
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

// std::from_chars takes no leading blank and no plus sign and ignores the locale, but it does take
// a minus: "-5" comes back as -5 and goes on to the composer's range check.
std::int64_t number(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The comparison with the end of the text refuses trailing characters: "12a" parses as 12 but
    // stops at the a. A number too large for 64 bits comes back through the error code and is
    // refused with the same message.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        throw CLI::ValidationError("coordinate", "'" + text + "' is not a whole number (coordinates are 0 to 127)");
    return value;
}

// The image options as the picture pipeline takes them; CLI::ValidationError naming the
// option for a bad value.
void pictureSettings(PictureSettings& settings, const std::optional<std::string>& dither, const std::string& resampling,
                     const std::string& threshold, const std::string& inks, const std::string& background, bool crop,
                     const std::string& at, const std::string& size) {
    // The parsers throw std::invalid_argument without knowing which option they read for; this
    // wrapper adds the name, and the rethrown type is one parseCommandLine's handler catches.
    auto option = [](const char* name, auto&& read) {
        try {
            read();
        } catch (const std::invalid_argument& e) {
            throw CLI::ValidationError(name, e.what());
        }
    };
    // Three cases: no value means the option was not given and the setting stays as it is, an
    // empty string means --dither stood alone, and anything else is a mode name.
    if (dither) option("--dither", [&] { settings.dither = dither->empty() ? Dither::Diffusion : parseDither(*dither); });
    // An empty string and "auto" both pass through without touching the setting, so the choice
    // stays with the pipeline; only an unknown word throws.
    option("--resample", [&] {
        if (resampling == "area") settings.resampling = Resampling::Area;
        else if (resampling == "lines") settings.resampling = Resampling::Lines;
        else if (!resampling.empty() && resampling != "auto")
            throw std::invalid_argument("'" + resampling + "' is no way to resample: auto, area or lines");
    });
    // "auto" is the same as leaving the option out: the setting keeps the value it came with.
    if (!threshold.empty() && threshold != "auto")
        option("--threshold", [&] { settings.threshold = parseThreshold(threshold); });
    // This replaces the whole ink set, its background included, so --background has to be applied
    // after it; the other way round the chosen background would be overwritten.
    if (!inks.empty()) option("--inks", [&] { settings.inks = InkSet::parse(inks); });
    if (!background.empty()) option("--background", [&] { settings.inks.background = InkSet::parseBackground(background); });
    if (crop) settings.placement.fitting = Fitting::Crop;
    if (!at.empty()) option("--at", [&] { settings.placement.at = parsePoint(at); });
    if (!size.empty()) option("--size", [&] { settings.placement.size = parseSize(size); });
    // A trial placement of a 1 x 1 picture whose result is dropped: it is run for the exception a
    // bad box raises, now, before a picture is read. It needs the place and size set above, and
    // blames --at when that was given, else --size.
    option(at.empty() ? "--size" : "--at", [&] { place(1, 1, settings.placement); });  // the box on the screen
}

}  // namespace

// Works in three steps: declare the options, parse, then check and convert for the one subcommand
// chosen. CLI11 keeps references to the variables bound here, so they must live until cli::parse
// has returned. On each early return result.options stays empty, which tells the caller to print
// the message and stop.
CommandLine parseCommandLine(int argc, const char* const* argv, const char* port) {
    CLI::App app{"beamdraw-send: composes, checks and sends Beamdraw's drawing commands to the device's "
                 "infrared port, paced so that none is lost.",
                 "beamdraw-send"};
    cli::useKitStyle(app);
    app.footer(footer());
    // Zero subcommands are let through so that the missing one can be refused below with a message
    // that lists the choices.
    app.require_subcommand(0, 1);
    // An option a subcommand does not know is offered to the program itself. Subcommands inherit
    // this setting when they are created, so it has to be set before the first one is added.
    app.fallthrough();

    SendOptions options;
    // The program and its subcommands bind their shared options to this one object, so an option
    // lands in the same place whether it stands before or after the subcommand. applySharedValues
    // carries it over into options after the parse.
    SharedValues shared;
    // Before the subcommand too, as "beamdraw-send --device PORT text ...".
    addPortOptions(app, shared);
    addPacingOptions(app, shared);
    addForceOption(app, shared);
    cli::addVersionFlag(app, "print the kit's version and stop");

    // Each subcommand takes the shared options that apply to it, so its --help lists them.
    const auto sending = [&](const char* name, const char* description, bool dryRun = true) {
        CLI::App* command = app.add_subcommand(name, description);
        command->footer(subcommandFooter());
        addPortOptions(*command, shared, dryRun);
        addPacingOptions(*command, shared);
        return command;
    };
    // points and line can share one list because at most one subcommand is accepted. The values
    // stay strings so that number() can refuse a bad one in its own words.
    std::vector<std::string> numbers, words;
    auto* clear = sending("clear", "fill the screen with white (ClearLCD)");
    auto* text = sending("text", "draw a text with its lower-left corner at (X, Y)");
    text->add_flag("-w,--wrap", options.wrap, "break a long text over lines of the font, going down the screen");
    addForceOption(*text, shared);
    text->add_option("X Y MESSAGE", words,
                     "the place and the text (words are joined by blanks; -- before a text that begins with -)")
        ->required();
    auto* points = sending("points", "set points: X1 Y1 X2 Y2 ... (as many commands as they need)");
    // The name is taken as it comes and looked up after the parse, in one place for points and
    // line.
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
    auto* image = sending("image", "draw a picture (PNG, JPEG, GIF, BMP or WebP) in the device's inks");
    std::string input, preview, dither, resampling, threshold, inks, background, at, size, budget;
    image->add_option("FILE", input, "the picture; - reads standard input")->required();
    // With --dither alone the string stays empty, just as when the option is missing, so further
    // down the option's count tells the two apart.
    image->add_option("--dither", dither, "none (default), ordered (Bayer), stripes (ordered by rows: "
                                          "cheaper) or diffusion (Floyd-Steinberg); --dither alone: diffusion")
        ->expected(0, 1)
        ->type_name("MODE");
    image->add_option("--strength", options.picture.strength, "how much of the colour error dithering spreads, 0..1 "
                                                              "(default 1)")
        ->check(notANumberRefused(0.0, 1.0))
        ->check(CLI::Range(0.0, 1.0));
    image->add_option("--resample", resampling, "auto (default: from the picture), area (photos) or lines (drawings: "
                                                "thin strokes stay)")
        ->type_name("HOW");
    image->add_option("--threshold", threshold, "the light of the grey that turns from black to white, e.g. 50% "
                                                "(auto, default: 50% for flat pictures, 12.5% for photos)")
        ->type_name("PERCENT");
    image->add_option("--inks", inks, "the inks to draw with, e.g. black,red (default black,red,green,blue)")
        ->type_name("LIST");
    image->add_option("--background", background, "the colour of transparent parts and margins (default white)")
        ->type_name("INK");
    bool fitFlag = false, cropFlag = false;
    // Only cropFlag is passed on to the picture settings; --fit does no more than rule out --crop.
    auto* fit = image->add_flag("--fit", fitFlag, "the whole picture in the box, aspect kept, margins around (default)");
    auto* crop = image->add_flag("--crop", cropFlag, "the picture covers the box, aspect kept, what sticks out cut off");
    fit->excludes(crop);
    image->add_option("--at", at, "the box's lower-left corner (default: centred)")->type_name("X,Y");
    image->add_option("--size", size, "the box on the screen (default 128x128)")->type_name("WxH");
    image->add_option("--budget", budget, "the best picture whose commands take at most this long to send, "
                                          "e.g. 2s")
        ->type_name("DURATION");
    image->add_option("-o,--preview", preview, "write what the device will show as a PNG (alone: without sending); - writes it to standard output")
        ->type_name("FILE");
    image->add_option("--preview-scale", options.previewScale, "picture pixels per screen pixel (1..32)")
        ->type_name("N")
        ->check(CLI::Range(1u, 32u));
    auto* script = sending("script", "send a script of commands (as for beamdraw-sim)");
    std::string scriptPath;
    // Not marked as required: without a path the script comes from standard input, which is why
    // the code below must tell a missing path from an empty one.
    script->add_option("FILE", scriptPath, "the script; - (default) reads standard input");
    auto* serve = sending(
        "serve", "serve the live page for the device at http://ADDRESS:PORT/: what is typed or dropped there is "
                 "checked, paced and sent to the port, and drawn on a simulated twin that shows what the device "
                 "should now show; until Ctrl-C",
        false);
    std::string serveAddress;
    serve->add_option("[ADDRESS:]PORT", serveAddress, "where the page is served (address 127.0.0.1 unless given; "
                                                      "port 0 picks a free one)")
        ->type_name("[ADDRESS:]PORT")
        ->required();
    std::string twinImage;
    serve->add_option("--image", twinImage,
                      "the image the twin runs (default: the kit's Beamdraw.elf in share/beamdraw beside the bin "
                      "folder of beamdraw-send): the one on the device")
        ->type_name("ELF");

    CommandLine result;
    try {
        // Arguments behind -- come back in rest instead of in the bound variables; the chain below
        // hands them to the chosen subcommand's own list or string.
        std::vector<std::string> rest = cli::parse(app, argc, argv);
        if (app.get_subcommands().empty())
            throw CLI::RequiredError("a subcommand (clear, text, points, line, check, image, script or serve)");
        // Has to be worked out before addRest fills scriptPath. With script -- "" the path is
        // empty both before and after, and only this flag shows that a file was named, so that it
        // is refused instead of read as standard input.
        const bool fileBehindDashes = *script && scriptPath.empty() && !rest.empty();  // script -- FILE
        // text, points, line and check take further arguments into a list, while image, script and
        // serve have a single string to fill. clear falls to the last branch, which has no place
        // for an argument.
        if (*text) cli::addRest(rest, {}, &words);
        else if (*points || *line) cli::addRest(rest, {}, &numbers);
        else if (*check) cli::addRest(rest, {}, &options.raw);
        else if (*image) cli::addRest(rest, {&input});
        else if (*script) cli::addRest(rest, {&scriptPath});
        else if (*serve) cli::addRest(rest, {&serveAddress});
        else cli::addRest(rest, {});
        // Must come before the checks below that read options.dryRun, and before the caller looks
        // at options.device.
        applySharedValues(shared, port, options);
        // Done for each subcommand, also those without a colour option, where the default black
        // passes. run() dereferences the result of the same lookup without testing it and relies
        // on this check.
        if (!command::colourByName(options.colour))
            throw CLI::ValidationError("--colour", "'" + options.colour + "' is no ink: black, red, green or blue");
        if (*clear) {
            options.action = Action::Clear;
        } else if (*text) {
            options.action = Action::Text;
            // Two coordinates and at least one word, so the indexes 0 and 1 below exist and the
            // message has something in it.
            if (words.size() < 3) throw CLI::ValidationError("text", "give X, Y and the text, e.g. text 10 20 Hello");
            options.numbers = {number(words[0]), number(words[1])};
            // As typed (UTF-8): the composer turns it into the device's bytes by the rule for texts.
            for (std::size_t i = 2; i < words.size(); ++i) options.message += (i > 2 ? " " : "") + words[i];
        } else if (*points) {
            options.action = Action::Points;
            // Needed ahead of the pair check, which an empty list would pass because 0 is even.
            cli::requireArgument(!numbers.empty(), "COORDINATES");
            if (numbers.size() % 2 != 0)
                throw CLI::ValidationError("points", "give the coordinates in pairs, X1 Y1 X2 Y2 ... (got " +
                                                         std::to_string(numbers.size()) + " numbers)");
            for (const std::string& n : numbers) options.numbers.push_back(number(n));
        } else if (*line) {
            options.action = Action::Line;
            // run() indexes the four numbers directly, so neither fewer nor more may get through.
            if (numbers.size() != 4)
                throw CLI::ValidationError("line", "give the two end points, X1 Y1 X2 Y2 (got " +
                                                       std::to_string(numbers.size()) + " numbers)");
            for (const std::string& n : numbers) options.numbers.push_back(number(n));
        } else if (*check) {
            options.action = Action::Check;
            cli::requireArgument(!options.raw.empty(), "COMMAND");
            // Decoded in place, so from here on options.raw holds the real bytes. These may
            // include NULs, at which the check report splits the text into commands.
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
            // The count shows that the option was given; an empty name would otherwise be taken as
            // no preview asked for, and the picture would simply be sent.
            if (image->count("--preview") && preview.empty())
                throw CLI::ValidationError("--preview", "'' is no file name: give the preview's file, or - for standard output");
            // An empty value (an unset shell variable) names nothing: refused, not taken as the
            // option left out, which would draw with the defaults instead of what was asked for
            // (--dither may stand alone: diffusion).
            for (const auto& [name, value] :
                 {std::pair<const char*, const std::string*>{"--resample", &resampling},
                  {"--threshold", &threshold}, {"--inks", &inks}, {"--background", &background}, {"--at", &at},
                  {"--size", &size}, {"--budget", &budget}})
                if (image->count(name) > 0 && value->empty())
                    throw CLI::ValidationError(name, "an empty value names nothing: give one, or leave the option out");
            if (!preview.empty()) options.preview = preview;
            // Writing such a preview would destroy the picture it was made from. A - on either
            // side is a stream and not a file, so there is nothing to compare.
            if (options.preview && *options.preview != "-" && input != "-" && namesSameFile(*options.preview, options.input))
                throw CLI::ValidationError("--preview", "'" + preview + "' is the picture being read: give another file");
            // The PNG and the command bytes would end up mixed in one stream. This relies on the
            // shared values having been applied already.
            if (options.preview && *options.preview == "-" && options.dryRun)
                throw CLI::ValidationError("--preview", "- is standard output, where --dry-run writes the bytes: "
                                                        "give the preview a file");
            // The optional carries what the string alone cannot: whether --dither was given at
            // all.
            pictureSettings(options.picture, image->count("--dither") ? std::optional(dither) : std::nullopt,
                            resampling, threshold, inks, background, cropFlag, at, size);
            if (!budget.empty()) options.picture.budget = durationOption("--budget", budget);
        } else if (*serve) {
            options.action = Action::Serve;
            cli::requireArgument(!serveAddress.empty(), "[ADDRESS:]PORT");
            try {
                options.serveAddress = parseListenAddress(serveAddress);
            } catch (const std::invalid_argument& e) {
                throw CLI::ValidationError("serve", e.what());
            }
            if (!twinImage.empty()) options.twinImage = twinImage;
            if (options.dryRun)
                throw CLI::ValidationError("--dry-run", "serve sends to the device's port: give --device (the page's twin shows what goes)");
        } else {
            options.action = Action::Script;
            // Given empty (an unset variable, say), it is no file: standard input is only the default.
            if ((script->count("FILE") || fileBehindDashes) && scriptPath.empty())
                throw CLI::ValidationError("script", "'' is no file name: give the script's path, or - for standard input");
            options.input = scriptPath.empty() ? "-" : scriptPath;
        }
    } catch (const CLI::CallForVersion&) {
        result.version = true;
        return result;
    } catch (const CLI::CallForHelp&) {
        // --help, for the program or a subcommand
        const auto chosen = app.get_subcommands();
        // The argument is the program's name, which CLI11 puts before the subcommand's in the
        // usage line.
        result.message = chosen.empty() ? app.help() : chosen.front()->help("beamdraw-send");
        return result;
    } catch (const CLI::ParseError& e) {
        // Both CLI11's own errors and the ValidationErrors thrown above arrive here. The list is
        // empty when the parse failed before it reached a subcommand, and then the hint points to
        // the general help.
        const auto chosen = app.get_subcommands();
        result.exit = ExitCode::BadUsage;
        result.message = cli::describe(app, e,
                                       chosen.empty() ? "Run beamdraw-send --help for the subcommands and options."
                                                      : "Run beamdraw-send " + chosen.front()->get_name() +
                                                            " --help for its options.");
        return result;
    }
    // Set only after each check has passed, so a caller that finds options here can rely on the
    // counts and the ink name checked above.
    result.options = std::move(options);
    return result;
}

}  // namespace beamdraw::send
