// beamdraw-sim: runs the Beamdraw image as TaveloOS would and shows what the screen shows.
#include "common/standard_descriptors.h"
#include "command_line.h"
#include "coverage_output.h"
#include "exit_codes.h"
#include "image_reload.h"
#include "outputs.h"
#include "pty_port.h"
#include "simulator.h"

#include "command/script.h"
#include "common/build_id.h"
#include "common/version.h"
#include "device/font.h"
#include "device/png_writer.h"
#include "emu/loader/elf_image.h"
#include "gdb/gdb_server.h"
#include "web/live_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

namespace {

using beamdraw::sim::ExitCode;

int fail(ExitCode code, const std::string& message) {
    std::cerr << "beamdraw-sim: " << message << "\n";
    return beamdraw::sim::toInt(code);
}

ExitCode imageExitCode(beamdraw::emu::ImageError::Kind kind) {
    using Kind = beamdraw::emu::ImageError::Kind;
    switch (kind) {
    case Kind::Unreadable: return ExitCode::ElfUnreadable;
    case Kind::NotElf:
    case Kind::NotArm: return ExitCode::NotArmImage;
    case Kind::OutsideSlot: return ExitCode::OutsideSlot;
    }
    return ExitCode::NotArmImage;
}

// The kit's version and, for an image named, which exact image it is.
int printVersion(const std::filesystem::path& image) {
    std::cout << beamdraw::versionLine("beamdraw-sim") << "\n";
    if (!image.empty())
        std::cout << "image: " << image.string() << ", "
                  << beamdraw::describeBuildId(beamdraw::emu::ElfImage::load(image).buildId()) << "\n";
    return 0;
}

// A run can fail in several ways at once (a fault, and a picture the disk had no room
// for): each gets its line, and the exit code is the first of them.
class Outcome {
public:
    void add(ExitCode code, const std::string& message) {
        const int number = fail(code, message);
        if (first_ == 0) first_ = number;
    }
    int code() const { return first_; }

private:
    int first_ = 0;
};

// Why standard output lost what was printed, if it did. A pipe whose reader went away
// (`| head -1`) is a stop, as during the run; anything else (a full disk) is a failure.
// `what`: what is incomplete then.
std::optional<std::string> standardOutputProblem(const std::string& what = "the summary") {
    if (std::cout.flush()) return std::nullopt;
    const std::optional<std::string> why = beamdraw::sim::standardOutputFailure();
    if (!why) return std::nullopt;
    return "standard output could not be written" + *why + ": " + what + " is incomplete; free some space where it goes";
}

// Help and version text go to standard output like the rest: a full disk is exit 15 there too.
int printed(int code, const std::string& what) {
    if (const auto problem = standardOutputProblem(what)) return fail(ExitCode::OutputFailed, *problem);
    return code;
}

// Standard output carries the picture or the trace when one is written there ("-"); the
// run's text then goes to standard error.
std::ostream& textStream(const beamdraw::sim::SimConfig& config) {
    const bool outputThere = (config.png && *config.png == "-") || (config.trace && *config.trace == "-");
    return outputThere ? std::cerr : std::cout;
}

int run(const beamdraw::sim::SimConfig& config) {
    namespace sim = beamdraw::sim;
    std::ostream& text = textStream(config);
    sim::Simulator simulator(config, text);
    sim::RunReport report = simulator.run();
    simulator.writeOutputs(report);
    if (!config.quiet) sim::printSummary(text, report);
    // With the picture or the trace there, standard output's failure is that output's.
    const std::optional<std::string> outputProblem =
        &text == &std::cout ? standardOutputProblem() : std::optional<std::string>();
    simulator.holdPage();
    Outcome outcome;
    if (report.fault) outcome.add(ExitCode::FirmwareFault, "firmware fault:\n" + *report.fault);
    if (report.pngFailure) outcome.add(ExitCode::PngFailed, *report.pngFailure);
    else if (report.watchFailure)
        outcome.add(ExitCode::PngFailed, "the picture " + report.png->string() + " is written, but " + *report.watchFailure);
    if (report.traceFailure) outcome.add(ExitCode::TraceFailed, *report.traceFailure);
    if (report.coverageFailure) outcome.add(ExitCode::CoverageFailed, *report.coverageFailure);
    if (outputProblem) outcome.add(ExitCode::OutputFailed, *outputProblem);
    const std::uint64_t lost = report.link.overruns + report.link.receiverOff + report.link.garbled;
    if (lost > 0 && !config.allowLoss)
        outcome.add(ExitCode::BytesLost, std::to_string(lost) +
                                             " bytes were lost or garbled on the link (the summary says why); "
                                             "--allow-loss accepts that");
    return outcome.code();
}

}  // namespace

int main(int argc, char** argv) {
    beamdraw::holdClosedStandardDescriptors();  // before anything opens a file, port or socket
    namespace sim = beamdraw::sim;
    // A closed standard output (`| head -1`) ends the run as a stop does (the simulator
    // watches SIGPIPE while it runs); it must never end the process before the files are written.
    ::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) is a write error of the file concerned, not the end.
    ::signal(SIGXFSZ, SIG_IGN);
    const sim::CommandLine commandLine = sim::parseCommandLine(argc, argv);
    if (!commandLine.config && !commandLine.version) {
        if (commandLine.exit == ExitCode::Ok) {
            std::cout << commandLine.message;
            return printed(0, "the help");
        }
        return fail(commandLine.exit, commandLine.message);
    }
    try {
        if (commandLine.version) return printed(printVersion(commandLine.versionImage), "the version");
        return run(*commandLine.config);
    } catch (const beamdraw::emu::ImageError& e) {
        return fail(imageExitCode(e.kind()), e.what());
    } catch (const beamdraw::command::ScriptError& e) {
        return fail(ExitCode::BadScript, e.what());
    } catch (const beamdraw::device::FontError& e) {
        return fail(ExitCode::FontUnusable, e.what());
    } catch (const beamdraw::device::PngError& e) {
        return fail(ExitCode::PngFailed, e.what());
    } catch (const sim::TraceError& e) {
        return fail(ExitCode::TraceFailed, e.what());
    } catch (const sim::PtyError& e) {
        return fail(ExitCode::PtyFailed, e.what());
    } catch (const sim::ImageReloadError& e) {
        return fail(ExitCode::ElfUnreadable, e.what());
    } catch (const beamdraw::gdb::GdbServerError& e) {
        return fail(ExitCode::GdbFailed, e.what());
    } catch (const beamdraw::web::ServeError& e) {
        return fail(ExitCode::ServeFailed, e.what());
    } catch (const sim::CoverageError& e) {
        return fail(ExitCode::CoverageFailed, e.what());
    } catch (const std::exception& e) {
        return fail(ExitCode::Internal, std::string("unexpected error: ") + e.what());
    }
}
