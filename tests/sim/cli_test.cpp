// The program's command line: each kind of bad input has its own exit code and a message
// that says what was wrong; a firmware fault prints the core's report; --help lists the
// exit codes.
#include "child_process.h"
#include "exit_codes.h"
#include "sim_rig.h"

#include <gtest/gtest.h>

namespace beamdraw::sim::test {
namespace {

const std::string kSim = BEAMDRAW_SIM;

struct BadInput {
    const char* name;
    std::vector<std::string> arguments;  // {elf}, {script} and {folder} are filled in
    ExitCode exit;
    const char* says;
};

class ExitCodes : public ::testing::TestWithParam<BadInput> {};

TEST_P(ExitCodes, EachBadInputHasItsOwnCodeAndMessage) {
    const BadInput& c = GetParam();
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    folder.write("notes.txt", "not an image\n");
    folder.write("bad.txt", "ClearLCD\nPrint(1,1,x)\n@sleep 5ms\n");
    std::vector<std::string> argv{kSim};
    for (std::string argument : c.arguments) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{elf}", firmwarePath().string()},
                                         {"{script}", script.string()},
                                         {"{folder}", folder.path().string()}}) {
            if (const auto at = argument.find(key); at != std::string::npos) argument.replace(at, key.size(), value);
        }
        argv.push_back(argument);
    }
    const Finished run = runProgram(argv);
    EXPECT_EQ(run.exitCode, toInt(c.exit)) << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    if (c.exit != ExitCode::FirmwareFault) {
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            EXPECT_TRUE(entry.path().extension() == ".txt") << "left behind: " << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ExitCodes,
    ::testing::Values(
        BadInput{"MissingElf", {"{folder}/none.elf", "{script}"}, ExitCode::ElfUnreadable, "cannot read firmware image"},
        BadInput{"HostProgramAsElf", {"/bin/true", "{script}"}, ExitCode::NotArmImage, "not for 32-bit little-endian ARM"},
        BadInput{"ImageOutsideTheSlot", {SIM_OUTSIDE_IMAGE, "{script}"}, ExitCode::OutsideSlot, "0x0800A000"},
        BadInput{"TextFileAsElf", {"{folder}/notes.txt", "{script}"}, ExitCode::NotArmImage, "is not an ELF file"},
        BadInput{"BadScriptLine", {"{elf}", "{folder}/bad.txt", "--png", "{folder}/s.png"}, ExitCode::BadScript,
                 "bad.txt:3: unknown directive '@sleep'"},
        BadInput{"MissingScript", {"{elf}", "{folder}/none.txt"}, ExitCode::BadScript, "none.txt: cannot be opened"},
        BadInput{"UnknownOption", {"{elf}", "{script}", "--colour"}, ExitCode::BadOption, "--colour"},
        BadInput{"BadDuration", {"{elf}", "{script}", "--pause-after-nul", "20"}, ExitCode::BadOption, "no unit"},
        BadInput{"BadPressTime", {"{elf}", "{script}", "--press-at", "soon"}, ExitCode::BadOption, "--press-at"},
        BadInput{"BadPressCount", {"{elf}", "{script}", "--press-after", "3x"}, ExitCode::BadOption, "--press-after"},
        BadInput{"NoScript", {"{elf}"}, ExitCode::BadOption, "give a script"},
        BadInput{"MissingFont", {"{elf}", "{script}", "--font", "{folder}/none.psf"}, ExitCode::FontUnusable,
                 "none.psf"},
        BadInput{"PngIntoMissingFolder", {"{elf}", "{script}", "--png", "{folder}/no/s.png"}, ExitCode::PngFailed,
                 "does not exist"},
        BadInput{"TraceIntoMissingFolder", {"{elf}", "{script}", "--trace", "{folder}/no/t.jsonl"},
                 ExitCode::TraceFailed, "does not exist"},
        BadInput{"FirmwareFault", {SIM_FAULTING_IMAGE, "{script}"}, ExitCode::FirmwareFault, "firmware fault"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareFault, PrintsTheCoreReportAndStillWritesTheRun) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    const Finished run = runProgram({kSim, SIM_FAULTING_IMAGE, script.string(), "--png", folder.file("s.png").string(),
                                     "--trace", folder.file("t.jsonl").string()});
    EXPECT_EQ(run.exitCode, toInt(ExitCode::FirmwareFault));
    for (const char* part : {"firmware fault", "0x08006000", "fault_handler", "r0", "sp", "lr"})
        EXPECT_NE(run.errors.find(part), std::string::npos) << part << " in\n" << run.errors;
    EXPECT_NE(run.output.find("ended: the firmware faulted"), std::string::npos) << run.output;
    EXPECT_TRUE(std::filesystem::exists(folder.file("s.png")));
    EXPECT_TRUE(std::filesystem::exists(folder.file("t.jsonl")));
}

TEST(Program, ReadsTheScriptFromStandardInput) {
    TempFolder folder;
    ChildProcess sim({kSim, firmwarePath().string(), "-", "--trace", folder.file("t.jsonl").string()});
    sim.writeInput("@pause-after-nul 3ms\nPrint(1,2,from stdin)\n");
    sim.closeInput();
    const auto exit = sim.waitForExit(after(std::chrono::seconds(20)));
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << sim.errors();
    EXPECT_NE(sim.output().find("commands: 1 sent, 1 received (NULs taken), 1 drawn"), std::string::npos)
        << sim.output();
}

TEST(Help, ListsEveryExitCode) {
    const Finished run = runProgram({kSim, "--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const ExitCodeInfo& info : kExitCodes)
        EXPECT_NE(run.output.find(std::to_string(toInt(info.code)) + "  " + std::string(info.meaning)),
                  std::string::npos)
            << info.meaning;
}

TEST(Program, RunsTheScriptAndSummarises) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "@pause-after-nul 3ms\nClearLCD\nLineRED(0,0,127,127)\n");
    const Finished run = runProgram({kSim, firmwarePath().string(), script.string(), "--png",
                                     folder.file("s.png").string(), "--scale", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output.rfind("menu: Beamdraw\n", 0), 0u) << run.output;
    for (const char* line : {"commands: 2 sent, 2 received (NULs taken), 2 drawn", "0 lost to overrun, 0 garbled",
                             "lamps: green off, red off", "device/wall", "instructions: "})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << " in\n" << run.output;
    EXPECT_GT(std::filesystem::file_size(folder.file("s.png")), 0u);
}

}  // namespace
}  // namespace beamdraw::sim::test
