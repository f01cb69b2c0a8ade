// --coverage: the run's coverage of the image added to an lcov tracefile, runs adding up,
// counts that agree with what the simulator counted itself; and the files it refuses before
// the run, each with the coverage exit code and why.
#include "child_process.h"
#include "exit_codes.h"
#include "sim_rig.h"

#include "emu/coverage/image_coverage.h"
#include "emu/coverage/tracefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace beamdraw::sim::test {
namespace {

// A file that cannot be opened reads as empty text, so a missing tracefile shows up in the parsing
// or in the checks that follow, not here.
coverage::Tracefile readTracefile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return coverage::Tracefile::parse(text.str(), file.string());
}

// The count from the first source file that lists the function. 0 means either that it never ran
// or that no file lists it, so a misspelt name looks like a function nobody called.
std::uint64_t functionRuns(const coverage::Tracefile& tracefile, const std::string& name) {
    for (const auto& [path, file] : tracefile.files())
        if (const auto found = file.functions.find(name); found != file.functions.end()) return found->second.count;
    return 0;
}

// Two independent counts are compared: the tracefile's, derived from the code that ran, and the
// simulator's own report. The runs happen inside the test process, which is what makes the report
// available.
TEST(Coverage, RunsAddUpAndAgreeWithTheSimulatorsOwnCounts) {
    TempFolder folder;
    const auto tracefile = folder.file("run.info");
    const std::string script = "ClearLCD\nPixelRED(2,,,10,10,20,20)\n";
    const SimRun first = simulate(folder, script, [&](SimConfig& c) {
        c.coverage = tracefile;
        // One restart gives the run more than a single start, so the count of the entry function
        // is checked against a number that repeated starts have to add to.
        c.restarts = 1;
    });
    const coverage::Tracefile once = readTracefile(tracefile);
    EXPECT_EQ(once.testName(), coverage::testNameOf(emu::ElfImage::load(firmwarePath())));
    EXPECT_EQ(functionRuns(once, "Application_Handler"), first.report.handlerCalls);
    EXPECT_EQ(functionRuns(once, "Application_Entry"), first.report.starts) << "each start runs the start-up";
    EXPECT_EQ(functionRuns(once, "MsgVersion"), 0u) << "nothing calls it";
    const coverage::FileCoverage* application = nullptr;
    // Matched by its ending, because the directory in front depends on where the image was built.
    for (const auto& [path, file] : once.files())
        if (path.ends_with("firmware/Application.cpp")) application = &file;
    ASSERT_NE(application, nullptr);
    // A loose lower bound: it shows that lines were really attributed to the file without tying
    // the test to the exact firmware source.
    EXPECT_GT(application->linesHit(), 50u);

    // The same file is named again. If the first run made 300 handler calls and this one 200, the
    // file must now say 500; 200 would mean it had been overwritten.
    const SimRun second = simulate(folder, script, [&](SimConfig& c) { c.coverage = tracefile; });
    EXPECT_EQ(functionRuns(readTracefile(tracefile), "Application_Handler"),
              first.report.handlerCalls + second.report.handlerCalls)
        << "the second run added to the first";
}

// A row names only the options added behind a valid image and script, so the coverage file is the
// one thing that can be wrong.
struct Refused {
    const char* name;
    std::vector<std::string> arguments;  // {folder} is filled in
    ExitCode exit;
    const char* says;
};

class CoverageRefused : public testing::TestWithParam<Refused> {};

TEST_P(CoverageRefused, BeforeTheRun) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    folder.write("notes.txt", "my notes\n");
    // Well-formed lcov text whose test name belongs to another image. It gets past the parser and
    // is refused only when the names are compared, unlike notes.txt, which is no tracefile at all.
    folder.write("other.txt", "TN:image_0123\nSF:/a.cpp\nDA:1,1\nend_of_record\n");
    ASSERT_EQ(::mkfifo(folder.file("pipe.txt").c_str(), 0600), 0);
    std::vector<std::string> argv{BEAMDRAW_SIM, firmwarePath().string(), script.string()};
    for (std::string argument : GetParam().arguments) {
        // Only the first placeholder of an argument is replaced; 8 is the length of "{folder}".
        if (const auto at = argument.find("{folder}"); at != std::string::npos)
            argument.replace(at, 8, folder.path().string());
        argv.push_back(argument);
    }
    const Finished run = runProgram(argv);
    EXPECT_EQ(run.exitCode, toInt(GetParam().exit)) << run.errors;
    EXPECT_NE(run.errors.find(GetParam().says), std::string::npos) << run.errors;
    // The summary comes at the end of a run, so its absence, together with the exit code, shows
    // that the refusal came first.
    EXPECT_EQ(run.output.find("summary:"), std::string::npos) << "refused before the run";
    // The inputs all end in .txt, so a run.info or t.info created before the refusal would be
    // caught here.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().extension(), ".txt") << "left behind: " << entry.path();
}

// Two exit codes are kept apart: trouble with the file itself gives CoverageFailed, while a path
// that clashes with another file on the command line gives BadOption.
INSTANTIATE_TEST_SUITE_P(
    Files, CoverageRefused,
    testing::Values(Refused{"Fifo", {"--coverage", "{folder}/pipe.txt"}, ExitCode::CoverageFailed,
                            "it is a FIFO (named pipe), not a regular file"},
                    Refused{"NoTracefile", {"--coverage", "{folder}/notes.txt"}, ExitCode::CoverageFailed,
                            "it holds no lcov tracefile"},
                    Refused{"AnotherImages", {"--coverage", "{folder}/other.txt"}, ExitCode::CoverageFailed,
                            "of different images: name another file"},
                    Refused{"MissingFolder", {"--coverage", "{folder}/none/run.info"}, ExitCode::CoverageFailed,
                            "does not exist: create it or write elsewhere"},
                    Refused{"TheTrace", {"--coverage", "{folder}/t.info", "--trace", "{folder}/t.info"},
                            ExitCode::BadOption, "is the --trace trace too: give each its own file"},
                    Refused{"TheScript", {"--coverage", "{folder}/cmds.txt"}, ExitCode::BadOption,
                            "is the script, which the run reads"}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

// This image faults when it runs, which would end with the firmware fault's code. Getting
// CoverageFailed instead shows that the line table is checked before the run, and no file may be
// created by then.
TEST(Coverage, NeedsTheImagesLineTable) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    const Finished run =
        runProgram({BEAMDRAW_SIM, SIM_FAULTING_IMAGE, script.string(), "--coverage", folder.file("x.info").string()});
    EXPECT_EQ(run.exitCode, toInt(ExitCode::CoverageFailed)) << run.errors;
    EXPECT_NE(run.errors.find("no DWARF line table: build the image with -g"), std::string::npos) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(folder.file("x.info")));
}

}  // namespace
}  // namespace beamdraw::sim::test
