// beamdraw-coverage: the suite's coverage of the image, for make coverage.
//   merge  adds the tracefiles of one image (by its build ID) to one tracefile; tracefiles of
//          other images (fixtures the suite runs) are left out and counted
//   check  every line and branch direction of the application's sources ran, or the list of
//          what cannot run on the device says why; prints the figures per file
//   compare  what of the lines and directions one tracefile ran (the suite's) another ran
//          too (a fuzzing campaign's), and what it missed, but for what a list says it cannot
//          reach
#include "common/input_file.h"
#include "common/standard_descriptors.h"
#include "common/version.h"
#include "emu/coverage/coverage_check.h"
#include "emu/coverage/image_coverage.h"
#include "emu/coverage/tracefile_store.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

using namespace beamdraw;

constexpr std::size_t kLargestInput = 256u << 20;

coverage::Tracefile readTracefile(const std::string& file) {
    try {
        const std::vector<char> bytes = readRegularFile(file, kLargestInput);
        return coverage::Tracefile::parse(std::string_view(bytes.data(), bytes.size()), file);
    } catch (const InputFileError& e) {
        throw coverage::TracefileError("cannot read " + file + ": " + e.what());
    }
}

std::string readText(const std::string& file) {
    try {
        const std::vector<char> bytes = readRegularFile(file, kLargestInput);
        return std::string(bytes.begin(), bytes.end());
    } catch (const InputFileError& e) {
        throw coverage::TracefileError("cannot read " + file + ": " + e.what());
    }
}

int merge(const std::string& image, const std::string& output, const std::vector<std::string>& inputs) {
    // The output is added to: were it one of the runs too, that run would count twice.
    for (const std::string& input : inputs) {
        std::error_code error;
        if (std::filesystem::equivalent(input, output, error))
            throw coverage::TracefileError(input + " is the --output it would be added to: give the runs only");
    }
    const std::string name = coverage::testNameOf(emu::ElfImage::load(image));
    coverage::Tracefile total(name);
    std::size_t taken = 0, others = 0;
    for (const std::string& input : inputs) {
        coverage::Tracefile one = readTracefile(input);
        if (one.testName() != name) {
            ++others;
            continue;
        }
        total.merge(one);
        ++taken;
    }
    coverage::addToTracefile(output, total);
    std::cout << "merged " << taken << " tracefiles of " << image << " into " << output;
    if (others > 0) std::cout << " (" << others << " of other images left out)";
    std::cout << "\n";
    return 0;
}

std::string fraction(std::size_t part, std::size_t whole) {
    std::ostringstream out;
    out << part << "/" << whole;
    if (whole > 0) out << " (" << std::fixed << std::setprecision(1) << 100.0 * part / whole << " %)";
    return out.str();
}

int check(const std::string& sources, const std::string& list, const std::string& tracefile) {
    const auto unreachable = coverage::parseUnreachableList(readText(list), list);
    const coverage::CoverageVerdict verdict = checkCoverage(readTracefile(tracefile), sources, unreachable);
    std::cout << "coverage of " << sources << " (unreachable on the device: " << list << ")\n";
    std::cout << std::left << std::setw(28) << "file" << std::setw(22) << "lines run" << std::setw(26)
              << "branch directions run" << "listed unreachable\n";
    for (const auto& [file, totals] : verdict.files)
        std::cout << std::setw(28) << file << std::setw(22) << fraction(totals.linesRun, totals.lines)
                  << std::setw(26) << fraction(totals.branchesRun, totals.branches) << totals.listed << "\n";
    for (const std::string& problem : verdict.problems) std::cout << "  " << problem << "\n";
    if (verdict.files.empty()) {
        std::cout << "the tracefile holds no file under " << sources << "\n";
        return 1;
    }
    if (!verdict.problems.empty()) return 1;
    std::cout << "every line and branch direction ran, or cannot run on the device\n";
    return 0;
}

// A campaign's misses are a figure, not a failure: 0 either way, but for a list that is wrong.
int compare(const std::string& sources, const std::string& reference, const std::string& other,
            const std::string& outOfReachList) {
    const auto outOfReach = outOfReachList.empty() ? std::vector<coverage::UnreachableEntry>{}
                                                   : coverage::parseUnreachableList(readText(outOfReachList), outOfReachList);
    const coverage::CoverageVerdict verdict =
        compareCoverage(readTracefile(reference), readTracefile(other), sources, outOfReach);
    std::cout << "of what " << reference << " ran in " << sources << ", " << other << " ran:\n";
    std::cout << std::left << std::setw(28) << "file" << std::setw(22) << "lines" << std::setw(22)
              << "branch directions" << (outOfReach.empty() ? "" : "out of reach") << "\n";
    for (const auto& [file, totals] : verdict.files) {
        std::cout << std::setw(28) << file << std::setw(22) << fraction(totals.linesRun, totals.lines);
        if (outOfReach.empty())
            std::cout << fraction(totals.branchesRun, totals.branches) << "\n";
        else
            std::cout << std::setw(22) << fraction(totals.branchesRun, totals.branches) << totals.listed << "\n";
    }
    if (!verdict.excused.empty()) std::cout << "out of reach (" << outOfReachList << "):\n";
    for (const std::string& excused : verdict.excused) std::cout << "  " << excused << "\n";
    if (!verdict.problems.empty()) std::cout << "missed:\n";
    for (const std::string& missed : verdict.problems) std::cout << "  " << missed << "\n";
    if (verdict.problems.empty())
        std::cout << "it ran every line and branch direction the reference ran"
                  << (verdict.excused.empty() ? "" : " but those out of its reach") << "\n";
    for (const std::string& wrong : verdict.listWrong) std::cerr << "beamdraw-coverage: " << wrong << "\n";
    return verdict.listWrong.empty() ? 0 : 1;
}

int run(int argc, char** argv) {
    CLI::App app{"beamdraw-coverage: the suite's coverage of the image (make coverage)", "beamdraw-coverage"};
    app.require_subcommand(0, 1);
    bool version = false;
    app.add_flag("--version", version, "print the kit's version and stop");

    std::string image, output, sources, list, tracefile;
    std::vector<std::string> inputs;
    CLI::App* mergeCommand = app.add_subcommand("merge", "add the tracefiles of one image to one tracefile");
    mergeCommand->add_option("--image", image, "the image whose tracefiles are taken (its build ID)")->required();
    mergeCommand->add_option("--output", output, "the tracefile they are added to (made if missing)")->required();
    mergeCommand->add_option("TRACEFILE", inputs, "tracefiles of the runs")->required();
    CLI::App* checkCommand = app.add_subcommand("check", "every line and branch direction ran, or is listed unreachable");
    checkCommand->add_option("--sources", sources, "the folder of the application's sources, as the tracefile names it")
        ->required();
    checkCommand->add_option("--unreachable", list, "the list of what cannot run on the device, and why")->required();
    checkCommand->add_option("TRACEFILE", tracefile, "the merged tracefile")->required();

    std::string reference, other;
    CLI::App* compareCommand = app.add_subcommand("compare", "what of one tracefile's lines and directions another ran");
    compareCommand->add_option("--sources", sources, "the folder of the application's sources")->required();
    compareCommand->add_option("REFERENCE", reference, "the tracefile compared with (the suite's)")->required();
    compareCommand->add_option("OTHER", other, "the tracefile compared (a campaign's)")->required();
    std::string outOfReach;
    compareCommand->add_option("--out-of-reach", outOfReach,
                               "what the compared run cannot reach, and why (the format of --unreachable's list)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // --help is 0; CLI11's own codes (106, 109, ...) are a bad argument
    }
    if (version) {
        std::cout << versionLine("beamdraw-coverage") << "\n";
        return 0;
    }
    try {
        if (*mergeCommand) return merge(image, output, inputs);
        if (*checkCommand) return check(sources, list, tracefile);
        if (*compareCommand) return compare(sources, reference, other, outOfReach);
        std::cout << app.help();
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "beamdraw-coverage: " << e.what() << "\n";
        return 2;
    }
}

}  // namespace

// The figures are the whole work of check and compare: standard output that did not take
// them (a full disk, a closed pipe) is a failure (exit 3), never success.
int main(int argc, char** argv) {
    beamdraw::holdClosedStandardDescriptors();  // before anything opens a file, port or socket
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, seen below
    const int code = run(argc, argv);
    std::cout.flush();
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout) return code;
    std::cerr << "beamdraw-coverage: standard output could not be written: " << std::strerror(errno) << "\n";
    return code == 0 ? 3 : code;
}
