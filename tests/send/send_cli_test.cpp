// The sender's command line: the exact bytes each subcommand puts on the wire (--dry-run),
// and a clear message with its own exit code for each refusal and bad input.
#include "child_process.h"
#include "sim_rig.h"

#include "exit_codes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace beamdraw::send::test {
namespace {

using namespace std::string_literals;
using sim::test::Finished;
using sim::test::runProgram;
using sim::test::TempFolder;

// One row of the command line table: what to run and what must come of it. The output is compared
// only when the expected exit is Ok, so the empty output in the refusal rows checks nothing.
struct SendRun {
    const char* name;
    // {pictures} is replaced as well, by the folder of the test pictures.
    std::vector<std::string> arguments;  // {folder} is filled in
    ExitCode exit;
    // A std::string, because the wire bytes hold NULs. The rows write them as literals with the s
    // suffix, which keeps the NULs where a plain literal would be cut at the first one.
    std::string output;  // standard output exactly (for --dry-run, the wire bytes)
    // Looked for as a part of the messages. An empty string is found in any text, so a row with ""
    // here accepts whatever is said.
    const char* says;    // in standard error
};

// Failure messages then show the row's name and not a dump of its fields, one of which holds an
// argument of a hundred thousand characters.
void PrintTo(const SendRun& r, std::ostream* os) { *os << r.name; }

// The parameterised runs register under Runs/SendCommandLine, so the plain tests further down can
// use the same suite name without this fixture.
class SendCommandLine : public ::testing::TestWithParam<SendRun> {};

// Each row gets a fresh folder with the same five files, runs the real program in a process of its
// own, and is judged by exit code, output and messages.
TEST_P(SendCommandLine, WritesTheBytesOrSaysWhatIsWrong) {
    const SendRun& c = GetParam();
    TempFolder folder;
    // The @raw line sends Li with no NUL behind it, and the next line goes on with ne(1,2,003,4),
    // so the wire carries one command, Line(1,2,003,4). @press has no bytes to send, and the
    // Script row expects a note saying so.
    folder.write("cmds.txt", "# two commands\nClearLCD\n@pause 1ms\n@raw Li\nne(1,2,003,4)\n@press\n");
    // The unknown directive stands on the second line, so the message has to name bad.txt:2 and
    // not just the file.
    folder.write("bad.txt", "ClearLCD\n@wait 5ms\n");
    folder.write("notes.png", "not a picture\n");
    // The literal is split behind \xFE because a hex escape takes in every hex digit that follows,
    // and the C would become part of it. The s suffix keeps the NULs between the letters.
    folder.write("utf16.txt", "\xFF\xFE" "C\0l\0e\0a\0r\0L\0C\0D\0\n\0"s);
    // The byte order mark stands right before the @, so the first line reads as a directive only
    // if the mark is dropped. The two UTF-8 bytes C3 A9 are expected on the wire as the single
    // byte E9.
    folder.write("marked.txt", "\xEF\xBB\xBF@pause 1ms\nPrint(1,1,caf\xC3\xA9)\n");
    // Takes the variable out of the sender's environment. If the machine running the tests had it
    // set, the NoPort row would find a port, and could send to a real device.
    std::vector<std::string> argv{"/usr/bin/env", "-u", "BEAMDRAW_PORT", BEAMDRAW_SEND};
    // A copy, since the placeholders are replaced in it and the row itself is const. Each
    // placeholder is replaced once in an argument, at its first occurrence.
    for (std::string argument : c.arguments) {
        // The 8 below is the length of {folder}, and the 10 further down that of {pictures}; a
        // renamed placeholder needs its number changed too.
        if (const auto at = argument.find("{folder}"); at != std::string::npos)
            argument.replace(at, 8, folder.path().string());
        if (const auto at = argument.find("{pictures}"); at != std::string::npos)
            argument.replace(at, 10, SEND_TEST_PICTURES);
        argv.push_back(argument);
    }
    const Finished run = runProgram(argv);
    EXPECT_EQ(run.exitCode, toInt(c.exit)) << run.errors;
    // A refused command is judged by its exit code and message alone.
    if (c.exit == ExitCode::Ok) {
        EXPECT_EQ(run.output, c.output);
    }
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    // This row expects silence, which its empty says cannot check, so the messages are compared
    // whole.
    if (std::string_view(c.name) == "QuietSaysNoNotes") {
        EXPECT_EQ(run.errors, "") << "--quiet";
    }
}

// Some expected values follow from the numbers. Forced x 200 goes out as 200 - 128 = 72. The
// wrapped text's second line sits 8 lower, 20 - 8 = 12. Of 100000 forced characters 30 are sent,
// which leaves the 99970 in the message. Columns count characters from 1, so the euro sign in "5
// €" is at column 3. A line's end coordinates are padded to three digits, 5 becoming 005, while
// its last number stays as given in LineRED(1,2,003,4) only because the command ends there.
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
        SendRun{"StrengthOutOfRange", {"--dry-run", "image", "{pictures}/logo.webp", "--strength", "2"},
                ExitCode::BadUsage, "", "--strength: 2 is outside 0..1\n"},
        SendRun{"StrengthNotANumber", {"--dry-run", "image", "{pictures}/logo.webp", "--strength", "nan"},
                ExitCode::BadUsage, "", "--strength: 'nan' is no number: give one from 0 to 1\n"},
        SendRun{"ScaleNoNumber", {"--dry-run", "image", "{pictures}/logo.webp", "--preview-scale", "big"},
                ExitCode::BadUsage, "", "--preview-scale: 'big' is no number: give one from 1 to 32\n"},
        SendRun{"BadScriptLine", {"--dry-run", "script", "{folder}/bad.txt"}, ExitCode::BadScript, "",
            "bad.txt:2: unknown directive '@wait'"},
        SendRun{"MissingScript", {"--dry-run", "script", "{folder}/none.txt"}, ExitCode::BadScript, "", "cannot be opened"},
        SendRun{"EmptyScriptName", {"--dry-run", "script", ""}, ExitCode::BadUsage, "", "'' is no file name"},
        SendRun{"EmptyScriptNameBehindDashes", {"--dry-run", "script", "--", ""}, ExitCode::BadUsage, "", "'' is no file name"},
        SendRun{"EmptyPreviewName", {"image", "{pictures}/logo.webp", "--preview", ""}, ExitCode::BadUsage, "",
                "--preview: '' is no file name"},
        SendRun{"EmptyInks", {"--dry-run", "image", "{pictures}/logo.webp", "--inks", ""}, ExitCode::BadUsage, "",
                "--inks: an empty value names nothing"},
        SendRun{"EmptyBudget", {"--dry-run", "image", "{pictures}/logo.webp", "--budget", ""}, ExitCode::BadUsage, "",
                "--budget: an empty value names nothing"},
        SendRun{"NotAPicture", {"--dry-run", "image", "{folder}/notes.png"}, ExitCode::BadPicture, "", "is not a picture the sender reads"},
        SendRun{"PreviewOverThePicture", {"--dry-run", "image", "{folder}/notes.png", "--preview", "{folder}/./notes.png"},
                ExitCode::BadUsage, "", "is the picture being read"},
        SendRun{"NoSuchInkForAPicture", {"--dry-run", "image", "{pictures}/logo.webp", "--inks", "black,purple"},
                ExitCode::BadUsage, "", "'purple' is no ink"},
        SendRun{"NoSuchDithering", {"--dry-run", "image", "{pictures}/logo.webp", "--dither", "fuzzy"}, ExitCode::BadUsage,
                "", "'fuzzy' is no dithering"},
        SendRun{"PictureOffTheScreen", {"--dry-run", "image", "{pictures}/logo.webp", "--size", "64x64", "--at", "100,0"},
                ExitCode::BadUsage, "", "leaves the screen"},
        SendRun{"FitOrCrop", {"--dry-run", "image", "{pictures}/logo.webp", "--fit", "--crop"}, ExitCode::BadUsage, "",
                "excludes"},
        SendRun{"NoSuchThreshold", {"--dry-run", "image", "{pictures}/logo.webp", "--threshold", "120%"},
                ExitCode::BadUsage, "", "give 1% to 99%"},
        SendRun{"BudgetTooSmall", {"--dry-run", "image", "{pictures}/logo.webp", "--size", "32x16", "--budget", "1ms"},
                ExitCode::BudgetTooSmall, "", "no picture fits in 1 ms: the cheapest ("},
        SendRun{"NoPort", {"clear"}, ExitCode::NoDevice, "", "BEAMDRAW_PORT"},
        SendRun{"NoSuchPort", {"--device", "{folder}/ttyUSB9", "clear"}, ExitCode::NoDevice, "", "ttyUSB9: no such device"},
        SendRun{"NotATerminal", {"--device", "/dev/null", "clear"}, ExitCode::NotATerminal, "", "is not a serial port"},
        SendRun{"FolderAsPort", {"--device", "{folder}", "clear"}, ExitCode::NotATerminal, "", "is a folder, not a serial port"},
        SendRun{"BadCost", {"--dry-run", "--cost", "paint=1ms", "clear"}, ExitCode::BadUsage, "", "'paint' is no host service"},
        // Scripts through the one reader: a UTF-8 mark is dropped, other encodings refused.
        SendRun{"ScriptWithAByteOrderMark", {"--dry-run", "script", "{folder}/marked.txt"}, ExitCode::Ok,
                "Print(1,1,caf\xE9)\0"s, ""},
        SendRun{"Utf16Script", {"--dry-run", "script", "{folder}/utf16.txt"}, ExitCode::BadScript, "",
                "utf16.txt:1: the script is UTF-16 (little-endian) text"},
        // Texts by the one rule: what the font cannot show is refused, or with --force a '?'.
        SendRun{"TextTheFontCannotShow", {"--dry-run", "text", "0", "0", "5 \xE2\x82\xAC"}, ExitCode::UnshowableRefused,
                "", "'\xE2\x82\xAC' (U+20AC) at column 3: the device's font cannot show it"},
        SendRun{"TextThatIsNoUtf8", {"--dry-run", "text", "0", "0", "caf\xE9"}, ExitCode::UnshowableRefused, "",
                "byte 0xE9 at column 4, which is not UTF-8"},
        SendRun{"TextTheFontCannotShowForced", {"--dry-run", "--force", "text", "0", "0", "5 \xE2\x82\xAC"}, ExitCode::Ok,
                "Print(0,0,5 ?)\0"s, "1 character the device's font cannot show is sent as '?'"},
        SendRun{"ForcedTextOfAHundredThousandCharacters",
                {"--dry-run", "--force", "text", "0", "0", std::string(100'000, 'a')}, ExitCode::Ok,
                "Print(0,0," + std::string(30, 'a') + ")\0"s, "99970 of the text's 100000 characters would start beyond "
                                                            "the right edge and are left out"},
        SendRun{"CheckOfARawControlByte", {"check", "Print(1,1,\x1B[2J)"}, ExitCode::BadUsage, "",
                "the control character U+001B (escape) at column 11"},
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
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the version itself open.
    EXPECT_EQ(run.output.rfind("beamdraw-send ", 0), 0u) << run.output;
}

TEST(SendCommandLine, TakesThePortFromTheEnvironment) {
    TempFolder folder;
    // The port named lies in the fresh folder, where nothing has made it. Its name in the refusal
    // shows that the variable was read, and no real device is touched.
    const Finished run = runProgram({"/usr/bin/env", "BEAMDRAW_PORT=" + folder.file("ttyACM7").string(), BEAMDRAW_SEND, "clear"});
    EXPECT_EQ(run.exitCode, toInt(ExitCode::NoDevice));
    EXPECT_NE(run.errors.find("ttyACM7: no such device"), std::string::npos) << run.errors;
}

// A subcommand's help lists the options it takes, and none it refuses: serve sends to the
// device's port and has no dry run.
TEST(SendCommandLine, EachHelpListsTheDryRunWhereItApplies) {
    // Only the first pair spells out its type; the list takes its element type from that one and
    // the others convert to it.
    for (const auto& [subcommand, dryRun] : {std::pair{"clear", true}, {"text", true}, {"script", true},
                                             {"image", true}, {"serve", false}}) {
        const Finished help = runProgram({BEAMDRAW_SEND, subcommand, "--help"});
        EXPECT_EQ(help.exitCode, 0) << help.errors;
        // Compares found with expected, so an option that is listed where it should be absent
        // fails just like one that is missing.
        EXPECT_EQ(help.output.find("--dry-run") != std::string::npos, dryRun) << subcommand << ":\n" << help.output;
    }
}

// The text "Lines" holds the keyword Line, so the first command leads to two host calls, the text
// and a segment. The second command, with its end numbers not padded, ends at (3, 0) and not at
// (3, 4). Traps are reported but leave the exit code at 0.
TEST(SendCommandLine, ChecksACommandAndNamesItsTraps) {
    const Finished run = runProgram({BEAMDRAW_SEND, "check", "Print(5,5,Lines)", "LineRED(1,2,3,4)"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // Each piece is looked for by itself, so their order in the output is not tested.
    for (const char* line : {"  Host_DrawText(5, 5, \"Lines\", 6)\n", "  Host_DrawSegment(5, 5, 0, 0, 0x0000 black)\n",
                             "[keyword-in-message]", "  Host_DrawSegment(1, 2, 3, 0, 0x00F8 red)\n", "[line-end-x]",
                             "[line-end-y]"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << " in:\n" << run.output;
}

// What check prints reaches a terminal: a command's control bytes (sent by escape) show
// as escapes, never raw, and a backslash the text holds shows doubled, so it never reads as one.
TEST(SendCommandLine, ChecksWithoutPrintingControlBytes) {
    // The doubled backslashes are for C++: the program receives the four characters \x1B and
    // decodes them itself. The last argument arrives as a\\x01, an escaped backslash followed by
    // the plain letters x01, and must not turn into a control byte.
    const Finished run = runProgram({BEAMDRAW_SEND, "check", "Print(1,1,\\x1B[2J\\x07)", "caf\xC3\xA9",
                                     "Print(1,1,a\\\\x01)"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_NE(run.output.find("Print(1,1,\\x1B[2J\\x07)\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Host_DrawText(1, 1, \"\\x1B[2J\\x07\", 6)"), std::string::npos) << run.output;
    // The text holds one backslash and is shown with two. Shown with one, it would look the same
    // as an escaped control byte.
    EXPECT_NE(run.output.find("Host_DrawText(1, 1, \"a\\\\x01\", 6)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("caf\\xE9\n"), std::string::npos) << run.output;
    // Goes over both streams. The cast matters where char is signed: a byte from 0x80 up would be
    // negative there and count as below 0x20. Newline is the one control byte allowed.
    for (const char byte : run.output + run.errors)
        EXPECT_FALSE((static_cast<unsigned char>(byte) < 0x20 && byte != '\n') || byte == 0x7F)
            << "raw byte " << int(byte) << " in\n" << run.output;
}

// With no file named, script reads standard input, just as it does for "-".
TEST(SendCommandLine, ReadsAScriptFromStandardInput) {
    sim::test::ChildProcess sender({BEAMDRAW_SEND, "--dry-run", "script"});
    sender.writeInput("ClearLCD\nPrint(1,2,from stdin)\n");
    // The sender sees the end of the script only once its input is closed; left open, it would go
    // on waiting until the deadline.
    sender.closeInput();
    ASSERT_EQ(sender.waitForExit(sim::test::after(std::chrono::seconds(10))), 0) << sender.errors();
    EXPECT_EQ(sender.output(), "ClearLCD\0Print(1,2,from stdin)\0"s);
}

// Covers two ways to run without a port: a dry run with the picture piped in, and a preview alone,
// with neither --dry-run nor a device.
TEST(SendCommandLine, ReadsAPictureFromStandardInputAndPreviewsWithoutAPort) {
    TempFolder folder;
    // Opened as binary and read through stream buffer iterators, which skip no whitespace, so the
    // picture's bytes arrive unchanged.
    std::ifstream in(std::string(SEND_TEST_PICTURES) + "/drawing.gif", std::ios::binary);
    const std::string gif{std::istreambuf_iterator<char>(in), {}};
    sim::test::ChildProcess piped({"/usr/bin/env", "-u", "BEAMDRAW_PORT", BEAMDRAW_SEND, "--dry-run", "image", "-"});
    piped.writeInput(gif);
    piped.closeInput();
    ASSERT_EQ(piped.waitForExit(sim::test::after(std::chrono::seconds(30))), 0) << piped.errors();
    // Only the start is compared: the screen is cleared first and a line comes next, as fits a
    // picture taken for a drawing. The s suffix carries the NUL between the two commands into the
    // comparison.
    EXPECT_EQ(piped.output().rfind("ClearLCD\0Line"s, 0), 0u) << piped.output().substr(0, 40);
    EXPECT_NE(piped.errors().find("standard input: a drawing (lines kept)"), std::string::npos) << piped.errors();

    const auto preview = folder.file("drawing.png");
    // The variable is removed here too. With a port set, this run has no --dry-run to keep the
    // picture from being sent.
    const Finished alone = runProgram({"/usr/bin/env", "-u", "BEAMDRAW_PORT", BEAMDRAW_SEND, "image",
                                       std::string(SEND_TEST_PICTURES) + "/drawing.gif", "--preview", preview.string()});
    EXPECT_EQ(alone.exitCode, 0) << alone.errors;
    // The preview goes to its file and the costs to standard error, so standard output stays
    // empty.
    EXPECT_EQ(alone.output, "");
    EXPECT_EQ(sim::test::readPng(preview).width, 128u);
    // The newline and two spaces in the search tie each mode to the start of its own line in the
    // list of costs.
    for (const char* mode : {"none", "stripes 1", "ordered 1", "diffusion 1"})
        EXPECT_NE(alone.errors.find("\n  " + std::string(mode) + ", threshold 50%"), std::string::npos) << "what " << mode << " costs:\n"
                                                                                       << alone.errors;
}

// "-" is standard input for the picture and standard output for the preview.
TEST(SendCommandLine, ReadsThePictureFromStandardInputAndWritesThePreviewToStandardOutput) {
    std::ifstream png(std::string(SIM_TEST_DATA) + "/scene.png", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(png), std::istreambuf_iterator<char>()};
    // /dev/null opens but is no terminal, so the run is certain to end at the port. Whatever has
    // reached standard output by then was written before that.
    sim::test::ChildProcess sender({BEAMDRAW_SEND, "image", "-", "--preview", "-", "--device", "/dev/null"});
    sender.writeInput(bytes);
    sender.closeInput();
    const auto exit = sender.waitForExit(sim::test::after(std::chrono::seconds(20)));
    // No value means the sender was still running at the deadline, and there is no exit code to
    // compare.
    ASSERT_TRUE(exit);
    // The preview is written before the port is opened; /dev/null is then refused.
    EXPECT_EQ(*exit, toInt(ExitCode::NotATerminal)) << sender.errors();
    // These are the first six bytes of the PNG signature. They have to come at the very start, so
    // no message may go to standard output ahead of the picture.
    EXPECT_EQ(sender.output().rfind("\x89PNG\r\n", 0), 0u) << "a PNG on standard output";
    EXPECT_NE(sender.errors().find("standard input: "), std::string::npos) << sender.errors();
}

// The first run writes a preview that the second reads as its picture. That second picture is
// good, so the refusal can only come from the preview's folder, which does not exist.
TEST(SendCommandLine, WritesThePreviewOrSaysWhyNot) {
    TempFolder folder;
    // Any PNG will do: the simulator's reference picture, and then the preview itself.
    const Finished made = runProgram({BEAMDRAW_SEND, "--dry-run", "image", std::string(SIM_TEST_DATA) + "/scene.png",
                                      "--preview", folder.file("preview.png").string()});
    // The rest of the test reads the file this run makes, so there is no point in going on without
    // it.
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    EXPECT_EQ(sim::test::readPng(folder.file("preview.png")).width, 128u);
    EXPECT_NE(made.errors.find("one point a pixel"), std::string::npos) << made.errors;
    const Finished refused = runProgram({BEAMDRAW_SEND, "--dry-run", "image", folder.file("preview.png").string(),
                                         "--preview", folder.file("missing/preview.png").string()});
    EXPECT_EQ(refused.exitCode, toInt(ExitCode::PreviewFailed)) << refused.errors;
}

// Every output error has its code, and what can still be done is done: a report or the
// wire bytes that standard output does not take, a preview that may not be written.
struct OutputCase {
    // Also the test's name, so unique and without spaces or punctuation.
    const char* name;
    std::vector<std::string> arguments;  // {folder} and {scene} are filled in
    // Pasted unquoted into the shell command, so it has to be a path without spaces or characters
    // special to the shell.
    const char* standardOutput;          // where the shell sends it
    ExitCode exit;
    const char* says;
};

class SendOutputs : public ::testing::TestWithParam<OutputCase> {};

// A shell sets up the standard output under test and then becomes the sender. Both links are made
// for every row, though only the preview rows name them.
TEST_P(SendOutputs, EachFailureHasItsCode) {
    const OutputCase& c = GetParam();
    TempFolder folder;
    // As root a device node of its own: a writer at fault would replace the machine's /dev/null.
    std::filesystem::path device = "/dev/null";
    // Device 1, 3 is the null device on Linux. Where root may not make nodes, as in some
    // containers, mknod fails and the link points at /dev/null after all.
    if (::geteuid() == 0 && ::mknod(folder.file("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0)
        device = folder.file("null");
    std::filesystem::create_symlink(device, folder.file("device.png"));
    // A relative target is resolved from the link's own folder, and no folder named none is made
    // there, so the link leads nowhere.
    std::filesystem::create_symlink("none/preview.png", folder.file("dangling.png"));
    // The sh behind the script becomes $0, so "$@" starts with the sender. Without it the sender's
    // path would be taken as $0 and its first argument run as the program. Through exec the sender
    // replaces the shell, and the exit code is its own.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >" + std::string(c.standardOutput), "sh",
                                  BEAMDRAW_SEND};
    for (std::string argument : c.arguments) {
        // Each key is tried on every argument, and its first occurrence is replaced.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{folder}", folder.path().string()},
                                         {"{scene}", std::string(SIM_TEST_DATA) + "/scene.png"}})
            if (const auto at = argument.find(key); at != std::string::npos) argument.replace(at, key.size(), value);
        argv.push_back(argument);
    }
    const Finished run = runProgram(argv);
    EXPECT_EQ(run.exitCode, toInt(c.exit)) << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    // A writer that moved a finished file onto the given name would leave a regular file in the
    // link's place.
    EXPECT_TRUE(std::filesystem::is_symlink(folder.file("device.png")));
}

// /dev/full can be opened, but every write to it fails with "No space left on device". The sender
// therefore meets the error only when it writes or flushes, and has to check for it there, for the
// help text as well.
INSTANTIATE_TEST_SUITE_P(
    Outputs, SendOutputs,
    ::testing::Values(
        OutputCase{"CheckIntoAFullDisk", {"check", "Print(1,1,x)"}, "/dev/full", ExitCode::OutputFailed,
                   "standard output could not be written (No space left on device)"},
        OutputCase{"DryRunIntoAFullDisk", {"--dry-run", "clear"}, "/dev/full", ExitCode::OutputFailed,
                   "No space left on device"},
        OutputCase{"HelpIntoAFullDisk", {"--help"}, "/dev/full", ExitCode::OutputFailed, "No space left on device"},
        OutputCase{"CheckToAWorkingOutput", {"check", "Print(1,1,x)"}, "/dev/null", ExitCode::Ok, ""},
        OutputCase{"PreviewThroughALinkToADevice", {"--dry-run", "image", "{scene}", "--preview", "{folder}/device.png"},
                   "/dev/null", ExitCode::PreviewFailed, "a link to a character device, not to a regular file"},
        OutputCase{"PreviewThroughADanglingLink", {"--dry-run", "image", "{scene}", "--preview", "{folder}/dangling.png"},
                   "/dev/null", ExitCode::PreviewFailed, "which does not exist"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace beamdraw::send::test
