// beamdraw-sim: runs the Beamdraw image as TaveloOS would and shows what the screen shows.
#include "command_line.h"
#include "coverage_output.h"
#include "exit_codes.h"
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

#include <csignal>
#include <exception>
#include <iostream>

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

int run(const beamdraw::sim::SimConfig& config) {
    namespace sim = beamdraw::sim;
    sim::Simulator simulator(config, std::cout);
    const sim::RunReport report = simulator.run();
    try {
        simulator.writeOutputs();
    } catch (...) {
        sim::printSummary(std::cout, report);
        throw;
    }
    sim::printSummary(std::cout, report);
    simulator.holdPage();
    if (report.fault) return fail(ExitCode::FirmwareFault, "firmware fault:\n" + *report.fault);
    const std::uint64_t lost = report.link.overruns + report.link.receiverOff + report.link.garbled;
    if (lost > 0 && !config.allowLoss)
        return fail(ExitCode::BytesLost, std::to_string(lost) +
                                             " bytes were lost or garbled on the link (the summary says why); "
                                             "--allow-loss accepts that");
    return sim::toInt(ExitCode::Ok);
}

}  // namespace

int main(int argc, char** argv) {
    namespace sim = beamdraw::sim;
    // A closed standard output (`| head -1`) ends the run as a stop does (the simulator
    // watches SIGPIPE while it runs); it must never end the process before the files are written.
    ::signal(SIGPIPE, SIG_IGN);
    const sim::CommandLine commandLine = sim::parseCommandLine(argc, argv);
    if (!commandLine.config && !commandLine.version) {
        if (commandLine.exit == ExitCode::Ok) {
            std::cout << commandLine.message;
            return 0;
        }
        return fail(commandLine.exit, commandLine.message);
    }
    try {
        if (commandLine.version) return printVersion(commandLine.versionImage);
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
