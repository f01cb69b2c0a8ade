// beamdraw-size: accounts for every byte of Beamdraw images and object files, section by
// section and object by object, with an image's share of the application slot and RAM;
// several files with their totals; two builds compared (--diff); as text or JSON.
#include "common/standard_descriptors.h"
#include "exit_codes.h"
#include "section_report.h"
#include "size_diff.h"
#include "size_report.h"

#include "cli/kit_cli.h"
#include "common/build_id.h"
#include "common/kit_files.h"
#include "common/version.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

namespace size = beamdraw::size;
using size::ExitCode;

// Messages go to standard error, so they never mix with a report on standard output, which a
// script may be parsing as JSON.
int fail(ExitCode code, const std::string& message) {
    std::cerr << "beamdraw-size: " << message << "\n";
    return size::toInt(code);
}

// NotElf and NotArm share one exit code. The switch has no default, so a compiler can warn when a
// new Kind is not handled here; the return after it covers values outside the enumeration.
ExitCode exitCodeOf(size::ImageReadError::Kind kind) {
    using Kind = size::ImageReadError::Kind;
    switch (kind) {
    case Kind::Unreadable: return ExitCode::Unreadable;
    case Kind::NotElf:
    case Kind::NotArm: return ExitCode::NotArm;
    case Kind::Stripped: return ExitCode::Stripped;
    case Kind::Damaged: return ExitCode::Damaged;
    }
    return ExitCode::Internal;
}

// "-" is standard input.
size::FileContents read(const std::string& path) {
    // The text "standard input" is passed as the path, so messages and the version lines show it
    // where a file name would stand.
    return path == "-" ? size::readFile(size::readStandardInput(), "standard input") : size::readFile(path);
}

// diff holds either no path or two: run() declares the option with expected(2), and report()
// relies on that when it indexes diff[0] and diff[1].
struct Options {
    std::vector<std::string> files;
    std::vector<std::string> diff;
    std::string format = "text";
    bool all = false;
    bool version = false;
};

std::string footer() {
    return "\nWithout a file, the kit's own image: share/beamdraw/Beamdraw.elf beside the bin folder of\n"
           "beamdraw-size (build/share/beamdraw in the build tree). An image (Beamdraw.elf) is reported\n"
           "with its share of the application slot 0x08006000..0x08009FFF and of RAM; an object file\n"
           "(Application.o) with its sections and symbols, which the link places. C++ names are\n"
           "demangled. Several files end with their totals (text: code and constants, data, bss:\n"
           "zeroed data and reserved room, as arm-none-eabi-size counts them).\n\n" +
           beamdraw::cli::exitCodeTable(size::kExitCodes);
}

// Does the work once the command line is accepted. A file that cannot be used leaves as an
// ImageReadError, which run() turns into a message and an exit code.
int report(const Options& options) {
    std::vector<std::string> paths = options.files;
    // --diff names its own two files, so an empty FILE list stands for the kit's image only
    // without it.
    const bool kitImage = paths.empty() && options.diff.empty();
    if (kitImage) paths.push_back(beamdraw::kitDataFile("Beamdraw.elf").string());
    // Only the default path is tested here: the user never typed it, so the message has to say
    // where the image was expected. A named file that is missing fails in read().
    if (kitImage && !std::filesystem::exists(paths.front()))
        return fail(ExitCode::Unreadable, "no file given, and the kit's own image " + paths.front() +
                                              " is missing (is the kit installed?): give the image's path, e.g. "
                                              "build/firmware/Beamdraw.elf");
    const bool json = options.format == "json";
    if (!options.diff.empty()) {
        const size::SizeDiff diff = size::diffFiles(read(options.diff[0]), read(options.diff[1]));
        json ? size::printDiffJson(std::cout, diff) : size::printDiffText(std::cout, diff);
    } else {
        std::vector<size::FileContents> files;
        // All files are read before anything is printed, so a bad third file does not leave half a
        // report of the first two.
        for (const std::string& path : paths) files.push_back(read(path));
        // The build IDs come from the full reading above, so an image that fails there, a stripped
        // one for instance, gets no version line either.
        if (options.version) {
            std::cout << beamdraw::versionLine("beamdraw-size") << "\n";
            for (const auto& file : files)
                std::cout << "image: " << file.path << ", " << beamdraw::describeBuildId(file.buildId) << "\n";
            return size::toInt(ExitCode::Ok);
        }
        json ? size::printJson(std::cout, files) : size::printText(std::cout, files, {options.all});
    }
    return size::toInt(ExitCode::Ok);  // main() says whether standard output took it all
}

}  // namespace

static int run(int argc, char** argv) {
    namespace cli = beamdraw::cli;
    CLI::App app{"beamdraw-size: accounts for every byte of a Beamdraw image or object file, section by section "
                 "and object by object.",
                 "beamdraw-size"};
    cli::useKitStyle(app);
    app.footer(footer());
    Options options;
    app.add_option("FILE", options.files, "linked images (Beamdraw.elf) or object files (Application.o)")
        ->type_name("FILE");
    app.add_flag("-a,--all", options.all, "list every object, not only the 12 largest of each section");
    app.add_option("--diff", options.diff,
                   "compare two builds of a file: what grew and shrank, section by section and object by object, "
                   "the growth first")
        ->expected(2)
        ->type_name("OLD NEW");
    app.add_option("-f,--format", options.format, "text (default) or json");
    cli::addVersionFlag(app, "print the kit's version (with FILE also the image's build ID) and stop");
    try {
        std::vector<std::string> rest = cli::parse(app, argc, argv);
        cli::addRest(rest, {}, &options.files);
        // The checks from here on throw the parser's own error type, so the ParseError handler
        // below reports them like any other bad option, with exit code 2.
        if (options.format != "text" && options.format != "json")
            throw CLI::ValidationError("--format", "'" + options.format + "' is no format: text or json");
        if (!options.diff.empty() && !options.files.empty())
            throw CLI::ValidationError("--diff", "compares the two files it names: give no other file");
        // The second would read what the first left: nothing.
        const auto dashes = std::count(options.files.begin(), options.files.end(), "-") +
                            std::count(options.diff.begin(), options.diff.end(), "-");
        // Both lists count together: --diff - - gives 2 and is refused, while one dash beside a
        // named file passes.
        if (dashes > 1)
            throw CLI::ValidationError("-", "standard input can be read once: give it for one file only");
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return size::toInt(ExitCode::Ok);
    } catch (const CLI::CallForVersion&) {
        // No return here: with a FILE, report() still has to read the build ID. This handler and
        // the one for help must stand before ParseError, which is a base class of both exceptions.
        options.version = true;
    } catch (const CLI::ParseError& e) {
        return fail(ExitCode::BadOption, cli::describe(app, e, "Run beamdraw-size --help for the options."));
    }
    // Stopping here keeps plain --version independent of the kit's image, which report() would
    // otherwise look for and might not find.
    if (options.version && options.files.empty()) {
        std::cout << beamdraw::versionLine("beamdraw-size") << "\n";
        return size::toInt(ExitCode::Ok);
    }
    try {
        return report(options);
    } catch (const size::ImageReadError& e) {
        return fail(exitCodeOf(e.kind()), e.what());
    } catch (const std::exception& e) {
        return fail(ExitCode::Internal, std::string("unexpected error: ") + e.what());
    }
}

// Everything printed is checked once it is out: a report, the help or the version that did
// not reach standard output (a full disk, a closed pipe) is a failure, never success.
int main(int argc, char** argv) {
    beamdraw::holdClosedStandardDescriptors();  // before anything opens a file, port or socket
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, seen below
    std::signal(SIGXFSZ, SIG_IGN);  // so is a file-size limit
    const int code = run(argc, argv);
    // The stream is flushed into stdout first and stdout to its descriptor next, so the test below
    // sees errors from both steps.
    std::cout.flush();
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout) return code;
    std::cerr << "beamdraw-size: standard output could not be written: " << std::strerror(errno) << "\n";
    // An earlier failure keeps its own code: 0 becomes 7, but 3 for an unreadable file stays 3.
    return code == size::toInt(ExitCode::Ok) ? size::toInt(ExitCode::OutputFailed) : code;
}
