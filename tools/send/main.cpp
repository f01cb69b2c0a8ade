// beamdraw-send: composes, checks and sends Beamdraw's drawing commands from the PC.
#include "common/standard_descriptors.h"
#include "command_line.h"
#include "exit_codes.h"
#include "picture/decode.h"
#include "picture/picture_pipeline.h"
#include "picture/preview_file.h"
#include "port.h"
#include "port_kind.h"
#include "send_error.h"
#include "sender.h"
#include "serve.h"
#include "stop_signals.h"

#include "command/compose.h"
#include "command/interpreter_model.h"
#include "command/script.h"
#include "common/duration.h"
#include "common/printable.h"
#include "common/version.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iomanip>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace beamdraw::send {
namespace {

// Returns the code so that a caller can report and leave in one statement. Messages go to standard
// error because standard output may be carrying the command bytes or a preview, or may be the very
// thing that failed.
int fail(ExitCode code, const std::string& message) {
    std::cerr << "beamdraw-send: " << message << "\n";
    return toInt(code);
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. Unparsed leaves the switch and ends as an internal error.
ExitCode refusalCode(command::ComposeError::Kind kind) {
    using Kind = command::ComposeError::Kind;
    switch (kind) {
    case Kind::CoordinateOutOfRange: return ExitCode::CoordinateRefused;
    case Kind::KeywordInMessage: return ExitCode::KeywordRefused;
    case Kind::NulInMessage: return ExitCode::BadUsage;  // only a program can pass a NUL
    case Kind::OffScreen: return ExitCode::OffScreenRefused;
    case Kind::Unshowable: return ExitCode::UnshowableRefused;
    case Kind::Unparsed: break;
    }
    return ExitCode::Internal;
}

// A line on the terminal, rewritten as the send goes on; nothing when stderr is no terminal
// (or with --quiet).
class ProgressLine {
public:
    // A total of 0 stands for unknown and is left out of the line. Whether to draw is decided once
    // here, and the other methods test only shown_.
    ProgressLine(std::uint64_t commands, std::uint64_t bytes, bool quiet)
        : shown_(!quiet && ::isatty(STDERR_FILENO) == 1), commands_(commands), bytes_(bytes) {}
    // Returns to the start of the line and erases it. When sending throws, unwinding runs this
    // before the handler in runProgram prints, so the error message starts on an empty line.
    ~ProgressLine() {
        if (shown_ && drawn_) std::cerr << "\r\033[K" << std::flush;
    }

    void update(const SendTotals& totals, std::uint64_t elapsedPs) {
        if (!shown_) return;
        // Redraws at most every 100 ms, however fast the commands go out; the first update is let
        // through because nothing has been drawn yet.
        if (drawn_ && elapsedPs < lastPs_ + 100 * kMillisecond) return;
        lastPs_ = elapsedPs;
        drawn_ = true;
        std::cerr << "\r\033[K" << totals.commands;
        if (commands_) std::cerr << "/" << commands_;
        std::cerr << " commands, " << totals.bytes;
        if (bytes_) std::cerr << "/" << bytes_;
        std::cerr << " bytes";
        // Scales the time so far by the bytes still to go: 200 of 600 bytes in 3 s gives 3 / 200 *
        // 400, so 6 s left. The conditions keep out a division by zero and an unsigned difference
        // that would wrap, and the doubles keep the product from overflowing.
        if (bytes_ > totals.bytes && totals.bytes > 0)
            std::cerr << ", " << formatDuration(static_cast<std::uint64_t>(
                                     double(elapsedPs) / double(totals.bytes) * double(bytes_ - totals.bytes)))
                      << " left";
        std::cerr << std::flush;
    }

private:
    bool shown_;
    bool drawn_ = false;
    std::uint64_t commands_, bytes_, lastPs_ = 0;
};

// With --verbose, each command is named on standard error as it goes out.
class NamedEvents : public EventSource {
public:
    explicit NamedEvents(EventSource& events) : events_(events) {}
    std::optional<command::ScriptEvent> next() override {
        auto event = events_.next();
        if (event && event->kind == command::ScriptEvent::Kind::Send) {
            // A copy, because the NUL is cut off for display while the event must keep it for the
            // wire.
            std::string text = event->bytes;
            const bool command = !text.empty() && text.back() == '\0';
            if (command) text.pop_back();
            std::cerr << "beamdraw-send: sending " << printable(text) << (command ? "" : " (no NUL behind it)") << "\n";
        }
        return event;
    }

private:
    EventSource& events_;
};

// In picoseconds, the unit of the durations here. A 64-bit count of them wraps after about 213
// days of uptime, so only differences are meaningful; unsigned subtraction gives the right one
// even across a wrap.
std::uint64_t monotonicPs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kSecond + static_cast<std::uint64_t>(now.tv_nsec) * 1000;
}

constexpr const char* kNoDevice =
    "no serial port given: use --device PORT or set BEAMDRAW_PORT (e.g. /dev/ttyUSB0), or --dry-run to see the bytes";

// The common way out for composed commands, pictures and scripts. The two totals serve the
// progress line only. The options are copied because the slack may be changed for this one send.
int send(const SendOptions& given, EventSource& events, std::uint64_t commands, std::uint64_t bytes) {
    SendOptions options = given;
    // A pseudo-terminal hands bytes on with the machine's scheduling jitter (port_kind.h).
    if (!options.dryRun && options.device && !options.slackGiven && isPseudoTerminal(*options.device))
        options.pacing.slack = kPseudoTerminalSlack;
    // The port and the sender are both given this object, so it is declared before them and
    // destroyed after them.
    StopSignals stops;
    std::unique_ptr<Port> port;
    if (options.dryRun) {
        port = std::make_unique<StandardOutput>(stops);
    } else {
        // Checked here and not while parsing, since a preview alone, a dry run and check need no
        // device.
        if (!options.device) return fail(ExitCode::NoDevice, kNoDevice);
        // Kept as a SerialPort until its warnings have been printed, then moved into the pointer
        // that both kinds of port share.
        auto serial = std::make_unique<SerialPort>(*options.device, options.pacing.baud, stops, options.writeTimeout);
        for (const std::string& warning : serial->warnings()) std::cerr << "beamdraw-send: " << warning << "\n";
        port = std::move(serial);
    }
    // With --verbose a line is printed for each command, which would tear a line that keeps being
    // rewritten, so the progress line is off then too.
    ProgressLine progress(commands, bytes, options.quiet || options.verbose);
    // Taken after the port is open, so the time spent opening it does not distort the estimate of
    // what is left.
    const std::uint64_t start = monotonicPs();
    Sender sender(*port, options.pacing, stops,
                  [&](const SendTotals& totals) { progress.update(totals, monotonicPs() - start); });
    NamedEvents named(events);
    // The cast gives both branches of the conditional the same type, so it yields a reference to
    // the chosen source.
    const SendTotals totals = sender.run(options.verbose ? static_cast<EventSource&>(named) : events);
    if (!options.quiet)
        for (const std::string& note : sender.notes()) std::cerr << "beamdraw-send: " << note << "\n";
    // A stop by signal comes back as an ordinary result and not as an exception, so it has to be
    // tested before success is returned.
    if (totals.stopped)
        return fail(ExitCode::Interrupted, "stopped by " + StopSignals::name(stops.signal()) + " after " +
                                               std::to_string(totals.commands) +
                                               " commands; the port's settings are restored");
    return toInt(ExitCode::Ok);
}

// Warnings are shown even with --quiet, before the first byte goes out.
int sendCommands(const SendOptions& options, const command::Composed& composed) {
    for (const std::string& warning : composed.warnings) std::cerr << "beamdraw-send: warning: " << warning << "\n";
    std::uint64_t bytes = 0;
    // The added 1 is the NUL that goes out behind each command: one of 8 characters counts as 9
    // bytes.
    for (const std::string& c : composed.commands) bytes += c.size() + 1;
    CommandList list(composed.commands);
    return send(options, list, composed.commands.size(), bytes);
}

int check(const SendOptions& options) {
    for (const std::string& raw : options.raw) {
        // A NUL inside is where one command ends and the next begins, as on the wire.
        std::size_t from = 0;
        // Raw text ab NUL cd, 5 bytes long, gives "ab" with from at 3, then "cd" with from at 6,
        // which ends the loop. The test comes last and allows from to equal the size, so an empty
        // text is still reported once, and a NUL at the very end is followed by a report for an
        // empty command.
        do {
            const std::size_t nul = raw.find('\0', from);
            const std::string text = raw.substr(from, nul == std::string::npos ? std::string::npos : nul - from);
            // One past the size marks the end, because the size itself is a valid start for an
            // empty last command.
            from = nul == std::string::npos ? raw.size() + 1 : nul + 1;
            const command::Prediction prediction = command::predict(text);
            std::cout << printable(text) << "\n";  // never a control byte to the terminal
            if (prediction.calls.empty()) std::cout << "  (no host call)\n";
            for (const command::HostCall& call : prediction.calls) std::cout << "  " << command::describe(call) << "\n";
            for (const command::TrapNote& trap : prediction.traps)
                std::cout << "  warning: " << trap.detail << " [" << command::trapName(trap.trap) << "]\n";
            // The first figure estimates how long the device draws, the second is how long the
            // sender would wait; the pacing options enter into both.
            std::cout << "  device busy about " << formatDuration(command::drawingTime(text.size(), prediction, options.pacing))
                      << " behind its NUL; pause " << formatDuration(command::pauseAfter(text, options.pacing)) << "\n";
        } while (from <= raw.size());
    }
    return toInt(ExitCode::Ok);
}

// The largest 64-bit value, some 18446744.07 s, fits the buffer with room to spare.
std::string seconds(std::uint64_t picoseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", double(picoseconds) / double(kSecond));
    return text;
}

// What each mode costs and how near it comes, the one sent marked.
void reportPicture(const SendOptions& options, const PictureResult& result) {
    // The report goes to standard error, so it can be shown while standard output carries the
    // bytes of a dry run or the preview.
    const Placement& p = result.placement;
    std::cerr << "beamdraw-send: " << pictureName(options.input) << ": "
              << (result.resampling == Resampling::Lines ? "a drawing (lines kept)" : "a photo (area averaged)")
              << (result.fellBackToArea ? " (its lines take longer than the budget)" : "") << ", " << p.content.width
              << "x" << p.content.height << " at " << p.content.x << "," << p.content.y << "\n";
    // Without a budget each mode worked out; with one, of the many searched, the best that
    // fits of each dithering.
    std::vector<const Rendering*> shown;
    // The list holds pointers into result.tried, which stays unchanged while they are in use.
    for (const Rendering& r : result.tried) {
        if (!options.picture.budget) {
            shown.push_back(&r);
            continue;
        }
        // A mode that takes exactly the budget still fits.
        if (r.airTime > *options.picture.budget) continue;
        // Renderings count as the same kind when dithering and width flag agree. The better one
        // replaces the other in place, so the order of first appearance stays. On a tie the
        // earlier one is kept: errors 4.1, 3.2 and 3.2 leave the second.
        const auto same = std::find_if(shown.begin(), shown.end(), [&](const Rendering* s) {
            return s->mode.dither == r.mode.dither && s->mode.wide == r.mode.wide;
        });
        if (same == shown.end()) shown.push_back(&r);
        else if (r.error < (*same)->error) *same = &r;
    }
    if (options.picture.budget)
        std::cerr << "  " << result.tried.size() << " modes tried; the best of each dithering that fits:\n";
    std::cerr << "  mode                                 commands    bytes  air time  error\n";
    for (const Rendering* r : shown) {
        // The column widths match the heading printed above. snprintf cuts an overlong line at 159
        // characters instead of writing past the buffer, and the cast makes the byte count fit
        // %llu whatever type it has.
        char line[160];
        std::snprintf(line, sizeof line, "  %-35s %9zu %8llu %9s %6.2f%s\n", describe(r->mode).c_str(),
                      r->encoding.commands.size(), static_cast<unsigned long long>(r->encoding.wireBytes()),
                      seconds(r->airTime).c_str(), r->error, r->mode == result.chosen.mode ? "  <- this one" : "");
        std::cerr << line;
    }
    const Rendering& c = result.chosen;
    // The same screen encoded one point a pixel, for comparison only: its figures end the report
    // and it is not sent.
    const Encoding naive = encodeAsPoints(c.screen);
    std::cerr << "beamdraw-send: " << describe(c.mode) << ": " << c.encoding.commands.size() << " commands ("
              << c.encoding.lines << " lines, " << c.encoding.points << " points), " << c.encoding.wireBytes()
              << " bytes, " << seconds(c.airTime) << " at " << options.pacing.baud << " baud, error "
              << std::fixed << std::setprecision(2) << c.error << std::defaultfloat;
    if (options.picture.budget) std::cerr << ", within the budget of " << formatDuration(*options.picture.budget);
    std::cerr << "; one point a pixel: " << naive.commands.size() << " commands, " << naive.wireBytes() << " bytes, "
              << seconds(command::pacedSendTime(naive.commands, options.pacing)) << "\n";
}

int image(const SendOptions& options) {
    PictureSettings settings = options.picture;
    // The picture settings carry a pacing of their own; without this copy the air times and the
    // budget would ignore the user's pacing options.
    settings.pacing = options.pacing;
    const PictureResult result = makePicture(readPictureBytes(options.input), pictureName(options.input), settings);
    if (!options.quiet) reportPicture(options, result);
    // Written before the port is opened, so when the preview fails nothing has been sent.
    // PreviewError is caught on the spot to give it its own exit code.
    if (options.preview) {
        try {
            writePreview(result.preview(), *options.preview, options.previewScale);
        } catch (const PreviewError& e) {
            return fail(ExitCode::PreviewFailed, e.what());
        }
        // The device may also have come from BEAMDRAW_PORT, so with that variable set a preview is
        // written and the picture is sent as well.
        if (!options.dryRun && !options.device) return toInt(ExitCode::Ok);  // the preview alone
    }
    const Encoding& encoding = result.chosen.encoding;
    CommandList list(encoding.commands);
    return send(options, list, encoding.commands.size(), encoding.wireBytes());
}

// Relies on parseCommandLine's checks: two numbers for a text, four for a line, an even count for
// points, and a known ink. The elements are used without testing again. Refusals by the composer
// leave here as exceptions, which runProgram turns into exit codes.
int run(const SendOptions& options) {
    const command::ComposeOptions compose{options.force, options.wrap};
    const auto colour = *command::colourByName(options.colour);
    const auto& n = options.numbers;
    switch (options.action) {
    case Action::Clear: return sendCommands(options, command::composeClear());
    case Action::Text: return sendCommands(options, command::composeText(n[0], n[1], options.message, compose));
    case Action::Points: {
        std::vector<command::Point> points;
        // Takes the numbers two at a time: 1 2 3 4 becomes the points (1, 2) and (3, 4).
        for (std::size_t i = 0; i + 1 < n.size(); i += 2) points.push_back({n[i], n[i + 1]});
        return sendCommands(options, command::composePoints(colour, points, compose));
    }
    case Action::Line:
        return sendCommands(options, command::composeLine(colour, {n[0], n[1]}, {n[2], n[3]}, compose));
    case Action::Check: return check(options);
    case Action::Image: return image(options);
    case Action::Serve:
        // Serving does not go through send(), so it needs its own test for a device.
        if (!options.device) return fail(ExitCode::NoDevice, kNoDevice);
        return servePage(options);
    case Action::Script: {
        // The file object stays alive in this scope while the events are read from it. Its totals
        // are passed along for the progress line.
        const auto file = command::ScriptFile::open(options.input);
        ScriptEvents events(file->reader());
        return send(options, events, file->commands(), file->bytes());
    }
    }
    // Each enumerator returns above; this is reached only by a value outside the enumeration.
    return toInt(ExitCode::Internal);
}

}  // namespace
}  // namespace beamdraw::send

// What was printed (check's report, --dry-run's bytes, --help) must have reached standard
// output: one that took nothing (a full disk, a closed pipe) is a failure of its own.
static int finish(int code) {
    namespace send = beamdraw::send;
    // The C++ stream is flushed first, since it may hand its characters to the C stream, which the
    // next line flushes.
    std::cout.flush();
    // Three separate tests: the flush just made, an error the C stream remembers from an earlier
    // write, and the state of the C++ stream.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout) return code;
    // Saved at once, before building the message can change it. main set it to 0 at the start, so
    // 0 here means no cause was recorded, and a general input/output error is named instead.
    const int error = errno;
    const int failed = send::fail(send::ExitCode::OutputFailed, std::string("standard output could not be written (") +
                                                                    std::strerror(error != 0 ? error : EIO) +
                                                                    "): what it should show is incomplete");
    // A run that had already failed keeps its own code, as that came first; the message about the
    // output is printed in either case.
    return code == send::toInt(send::ExitCode::Ok) ? failed : code;
}

// Turns each outcome into an exit code. Handlers are tried in order, so the one for std::exception
// must stay last or it would swallow the specific ones above it.
static int runProgram(int argc, char** argv) {
    namespace send = beamdraw::send;
    const send::CommandLine commandLine = send::parseCommandLine(argc, argv, std::getenv("BEAMDRAW_PORT"));
    if (commandLine.version) {
        std::cout << beamdraw::versionLine("beamdraw-send") << "\n";
        return 0;
    }
    if (!commandLine.options) {
        // Help was asked for, so it goes to standard output with code 0; a usage error goes
        // through fail() to standard error.
        if (commandLine.exit == send::ExitCode::Ok) {
            std::cout << commandLine.message;
            return 0;
        }
        return send::fail(commandLine.exit, commandLine.message);
    }
    try {
        return send::run(*commandLine.options);
    } catch (const beamdraw::command::ComposeError& e) {
        return send::fail(send::refusalCode(e.kind()), std::string("refused: ") + e.what() +
                                                           (e.kind() == beamdraw::command::ComposeError::Kind::Unparsed
                                                                ? ""
                                                                : " (--force sends it anyway)"));
    } catch (const beamdraw::command::ScriptError& e) {
        return send::fail(send::ExitCode::BadScript, e.what());
    } catch (const send::BudgetError& e) {
        return send::fail(send::ExitCode::BudgetTooSmall, e.what());
    } catch (const send::PictureError& e) {
        return send::fail(send::ExitCode::BadPicture, e.what());
    } catch (const send::SendError& e) {
        return send::fail(e.code(), e.what());
    } catch (const std::exception& e) {
        return send::fail(send::ExitCode::Internal, std::string("unexpected error: ") + e.what());
    }
}

int main(int argc, char** argv) {
    // open() hands out the lowest free descriptor. If the program were started with standard
    // output closed, the serial port could become descriptor 1 and receive whatever is printed.
    beamdraw::holdClosedStandardDescriptors();  // before anything opens a file, port or socket
    // The default action would end the process without a word; ignored, the write fails with an
    // error that can be reported.
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error with its own exit code
    std::signal(SIGXFSZ, SIG_IGN);  // so is a file-size limit (ulimit -f) for the preview
    errno = 0;
    // Also wraps --help and --version, so their output is checked for having arrived like any
    // other.
    return finish(runProgram(argc, argv));
}
