// The sender's command line: the exact bytes each subcommand puts on the wire (--dry-run),
// and a clear message with its own exit code for each refusal and bad input.
#include "child_process.h"
#include "sim_rig.h"

#include "exit_codes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace beamdraw::send::test {
namespace {

using namespace std::string_literals;
using sim::test::Finished;
using sim::test::runProgram;
using sim::test::TempFolder;

struct SendRun {
    const char* name;
    std::vector<std::string> arguments;  // {folder} is filled in
    ExitCode exit;
    std::string output;  // standard output exactly (for --dry-run, the wire bytes)
    const char* says;    // in standard error
};

void PrintTo(const SendRun& r, std::ostream* os) { *os << r.name; }

class SendCommandLine : public ::testing::TestWithParam<SendRun> {};

TEST_P(SendCommandLine, WritesTheBytesOrSaysWhatIsWrong) {
    const SendRun& c = GetParam();
    TempFolder folder;
    folder.write("cmds.txt", "# two commands\nClearLCD\n@pause 1ms\n@raw Li\nne(1,2,003,4)\n@press\n");
    folder.write("bad.txt", "ClearLCD\n@wait 5ms\n");
    folder.write("notes.png", "not a picture\n");
    std::vector<std::string> argv{"/usr/bin/env", "-u", "BEAMDRAW_PORT", BEAMDRAW_SEND};
    for (std::string argument : c.arguments) {
        if (const auto at = argument.find("{folder}"); at != std::string::npos)
            argument.replace(at, 8, folder.path().string());
        argv.push_back(argument);
    }
    const Finished run = runProgram(argv);
    EXPECT_EQ(run.exitCode, toInt(c.exit)) << run.errors;
    if (c.exit == ExitCode::Ok) {
        EXPECT_EQ(run.output, c.output);
    }
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    if (std::string_view(c.name) == "QuietSaysNoNotes") {
        EXPECT_EQ(run.errors, "") << "--quiet";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SendCommandLine,
    ::testing::Values(
        SendRun{"Clear", {"--dry-run", "clear"}, ExitCode::Ok, "ClearLCD\0"s, ""},
        SendRun{"Text", {"--dry-run", "text", "10", "20", "Hello", "there"}, ExitCode::Ok, "Print(10,20,Hello there)\0"s, ""},
        SendRun{"Utf8TextInTheFontsLatin1", {"--dry-run", "text", "1", "2", "caf\xC3\xA9 \xC2\xB0"}, ExitCode::Ok,
                "Print(1,2,caf\xE9 \xB0)\0"s, ""},
        SendRun{"WrappedText", {"text", "--wrap", "96", "20", "abcd efgh", "--dry-run"}, ExitCode::Ok,
            "Print(96,20,abcd)\0Print(96,12,efgh)\0"s, ""},
        SendRun{"Points", {"--dry-run", "points", "--colour", "blue", "1", "2", "3", "4"}, ExitCode::Ok,
            "PixelBLUE(2,,,1,2,3,4)\0"s, ""},
        SendRun{"Line", {"--dry-run", "line", "--colour", "green", "10", "20", "5", "127"}, ExitCode::Ok,
            "LineGREEN(10,20,005,127)\0"s, ""},
        SendRun{"Script", {"--dry-run", "script", "{folder}/cmds.txt"}, ExitCode::Ok, "ClearLCD\0Line(1,2,003,4)\0"s,
            "@press is left out"},
        SendRun{"ForcedCoordinate", {"--dry-run", "--force", "text", "200", "5", "x"}, ExitCode::Ok, "Print(72,5,x)\0"s,
            "sent as 72"},
        SendRun{"CoordinateRefused", {"--dry-run", "line", "0", "0", "128", "5"}, ExitCode::CoordinateRefused, "",
            "x2 128 is off the screen"},
        SendRun{"KeywordRefused", {"--dry-run", "text", "5", "5", "Outlines", "Lines"}, ExitCode::KeywordRefused, "",
            "'Line'"},
        SendRun{"OffScreenRefused", {"--dry-run", "text", "100", "5", "too long"}, ExitCode::OffScreenRefused, "",
            "--wrap"},
        SendRun{"OddPointList", {"--dry-run", "points", "1", "2", "3"}, ExitCode::BadUsage, "", "in pairs"},
        SendRun{"NotANumber", {"--dry-run", "line", "0", "0", "ten", "5"}, ExitCode::BadUsage, "", "'ten' is not a whole number"},
        SendRun{"NoSuchInk", {"--dry-run", "line", "--colour", "purple", "0", "0", "1", "1"}, ExitCode::BadUsage, "",
            "'purple' is no ink"},
        SendRun{"NoSubcommand", {"--dry-run"}, ExitCode::BadUsage, "", "subcommand"},
        SendRun{"BadScriptLine", {"--dry-run", "script", "{folder}/bad.txt"}, ExitCode::BadScript, "",
            "bad.txt:2: unknown directive '@wait'"},
        SendRun{"MissingScript", {"--dry-run", "script", "{folder}/none.txt"}, ExitCode::BadScript, "", "cannot be opened"},
        SendRun{"NotAPicture", {"--dry-run", "image", "{folder}/notes.png"}, ExitCode::BadPicture, "", "is not a PNG"},
        SendRun{"PreviewOverThePicture", {"--dry-run", "image", "{folder}/notes.png", "--preview", "{folder}/./notes.png"},
                ExitCode::BadUsage, "", "is the picture being read"},
        SendRun{"NoPort", {"clear"}, ExitCode::NoDevice, "", "BEAMDRAW_PORT"},
        SendRun{"NoSuchPort", {"--device", "{folder}/ttyUSB9", "clear"}, ExitCode::NoDevice, "", "ttyUSB9: no such device"},
        SendRun{"NotATerminal", {"--device", "/dev/null", "clear"}, ExitCode::NotATerminal, "", "is not a serial port"},
        SendRun{"BadCost", {"--dry-run", "--cost", "paint=1ms", "clear"}, ExitCode::BadUsage, "", "'paint' is no host service"},
        // The conventions: short options, shared options behind the subcommand, "--" wherever it stands.
        SendRun{"ATextBehindTheEndOfOptions", {"-n", "text", "10", "10", "--", "-5", "degrees"}, ExitCode::Ok,
                "Print(10,10,-5 degrees)\0"s, ""},
        SendRun{"AnOptionBehindTheEndIsText", {"text", "-n", "1", "2", "--", "-v"}, ExitCode::Ok, "Print(1,2,-v)\0"s, ""},
        SendRun{"ShortOptionsOfTheSubcommand", {"line", "-n", "-c", "red", "1", "2", "3", "4"}, ExitCode::Ok,
                "LineRED(1,2,003,4)\0"s, ""},
        SendRun{"VerboseNamesEachCommand", {"-n", "-v", "script", "{folder}/cmds.txt"}, ExitCode::Ok,
                "ClearLCD\0Line(1,2,003,4)\0"s, "sending ClearLCD\nbeamdraw-send: sending Li (no NUL behind it)\n"},
        SendRun{"QuietSaysNoNotes", {"-n", "-q", "script", "{folder}/cmds.txt"}, ExitCode::Ok,
                "ClearLCD\0Line(1,2,003,4)\0"s, ""},
        SendRun{"AnOptionTheSubcommandDoesNotTake", {"-n", "clear", "--wrap"}, ExitCode::BadUsage, "",
                "unexpected argument: --wrap"},
        SendRun{"ALineOfThreeNumbers", {"-n", "line", "1", "2", "3"}, ExitCode::BadUsage, "", "got 3 numbers"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendCommandLine, SaysItsVersion) {
    const Finished run = runProgram({BEAMDRAW_SEND, "--version"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output.rfind("beamdraw-send ", 0), 0u) << run.output;
}

TEST(SendCommandLine, TakesThePortFromTheEnvironment) {
    TempFolder folder;
    const Finished run = runProgram({"/usr/bin/env", "BEAMDRAW_PORT=" + folder.file("ttyACM7").string(), BEAMDRAW_SEND, "clear"});
    EXPECT_EQ(run.exitCode, toInt(ExitCode::NoDevice));
    EXPECT_NE(run.errors.find("ttyACM7: no such device"), std::string::npos) << run.errors;
}

TEST(SendCommandLine, ChecksACommandAndNamesItsTraps) {
    const Finished run = runProgram({BEAMDRAW_SEND, "check", "Print(5,5,Lines)", "LineRED(1,2,3,4)"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    for (const char* line : {"  Host_DrawText(5, 5, \"Lines\", 6)\n", "  Host_DrawSegment(5, 5, 0, 0, 0x0000 black)\n",
                             "[keyword-in-message]", "  Host_DrawSegment(1, 2, 3, 0, 0x00F8 red)\n", "[line-end-x]",
                             "[line-end-y]"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << " in:\n" << run.output;
}

TEST(SendCommandLine, ReadsAScriptFromStandardInput) {
    sim::test::ChildProcess sender({BEAMDRAW_SEND, "--dry-run", "script"});
    sender.writeInput("ClearLCD\nPrint(1,2,from stdin)\n");
    sender.closeInput();
    ASSERT_EQ(sender.waitForExit(sim::test::after(std::chrono::seconds(10))), 0) << sender.errors();
    EXPECT_EQ(sender.output(), "ClearLCD\0Print(1,2,from stdin)\0"s);
}

// "-" is standard input for the picture and standard output for the preview.
TEST(SendCommandLine, ReadsThePictureFromStandardInputAndWritesThePreviewToStandardOutput) {
    std::ifstream png(std::string(SIM_TEST_DATA) + "/scene.png", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(png), std::istreambuf_iterator<char>()};
    sim::test::ChildProcess sender({BEAMDRAW_SEND, "image", "-", "--preview", "-", "--device", "/dev/null"});
    sender.writeInput(bytes);
    sender.closeInput();
    const auto exit = sender.waitForExit(sim::test::after(std::chrono::seconds(20)));
    ASSERT_TRUE(exit);
    // The preview is written before the port is opened; /dev/null is then refused.
    EXPECT_EQ(*exit, toInt(ExitCode::NotATerminal)) << sender.errors();
    EXPECT_EQ(sender.output().rfind("\x89PNG\r\n", 0), 0u) << "a PNG on standard output";
    EXPECT_NE(sender.errors().find("standard input: "), std::string::npos) << sender.errors();
}

TEST(SendCommandLine, WritesThePreviewOrSaysWhyNot) {
    TempFolder folder;
    // Any PNG will do: the simulator's reference picture, and then the preview itself.
    const Finished made = runProgram({BEAMDRAW_SEND, "--dry-run", "image", std::string(SIM_TEST_DATA) + "/scene.png",
                                      "--preview", folder.file("preview.png").string()});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    EXPECT_EQ(sim::test::readPng(folder.file("preview.png")).width, 128u);
    EXPECT_NE(made.errors.find("one point a pixel"), std::string::npos) << made.errors;
    const Finished refused = runProgram({BEAMDRAW_SEND, "--dry-run", "image", folder.file("preview.png").string(),
                                         "--preview", folder.file("missing/preview.png").string()});
    EXPECT_EQ(refused.exitCode, toInt(ExitCode::PreviewFailed)) << refused.errors;
}

}  // namespace
}  // namespace beamdraw::send::test
