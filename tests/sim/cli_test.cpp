// The program's command line: each kind of bad input has its own exit code and a message
// that says what was wrong; a firmware fault prints the core's report; --help lists the
// exit codes.
#include "child_process.h"
#include "command_line.h"
#include "exit_codes.h"
#include "sim_rig.h"

#include "emu/loader/elf_image.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace beamdraw::sim::test {
namespace {

// Defined by the build as the path of the simulator's executable. Tests that need an exit code or
// the two output streams run it as a separate process; the CommandLine tests call the parser
// directly instead.
const std::string kSim = BEAMDRAW_SIM;

// One row of the table below: a command line, the exit code it must end with, and a piece of text
// that standard error must contain. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores, as GoogleTest demands.
struct BadInput {
    const char* name;
    // {foldername}, the last component of the folder's path, is filled in as well. Each
    // placeholder is replaced once per argument, so an argument that repeats one would keep the
    // second as it stands.
    std::vector<std::string> arguments;  // {elf}, {script} and {folder} are filled in
    ExitCode exit;
    // Searched for as a substring, so a row pins the words that matter and leaves the rest of the
    // message free to change.
    const char* says;
};

class ExitCodes : public ::testing::TestWithParam<BadInput> {};

// Every row gets the same set of files in a folder of its own, and its arguments pick the ones it
// needs. All of them end in .txt, whatever they hold, because the last check takes any other
// extension for something the program left behind. A new input file has to keep to that.
TEST_P(ExitCodes, EachBadInputHasItsOwnCodeAndMessage) {
    const BadInput& c = GetParam();
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    folder.write("notes.txt", "not an image\n");
    // The unknown directive stands on the third line behind two ordinary commands, so the expected
    // "bad.txt:3" also checks that lines are counted from 1.
    folder.write("bad.txt", "ClearLCD\nPrint(1,1,x)\n@sleep 5ms\n");
    // 299999 minutes are 17,999,940 seconds, far beyond the 1,000,000 seconds that the duration
    // messages name as the upper end.
    folder.write("long.txt", "ClearLCD\n@pause 299999min\n");
    // Four commands with no pause between them. Rows with pacing off or a zero pause lose bytes on
    // this script, while the row with default pacing must not, so the same file serves both
    // outcomes.
    folder.write("burst.txt", "ClearLCD\nLineRED(0,0,127,127)\nClearLCD\nLineGREEN(0,127,127,000)\n");
    // A copy of the image, so that the row aiming --png at its own input can damage only this copy
    // if the refusal ever stops working.
    std::filesystem::copy_file(firmwarePath(), folder.file("image.txt"));
    folder.write("font.txt", "not a font\n");
    // The length is given because the text is full of NULs, at which a plain C string would end: 2
    // bytes of byte order mark and 8 letters of 2 bytes make 18. The literal is split after \xFE
    // because a hex escape takes every hex digit that follows, and the C would be one.
    folder.write("utf16.txt", std::string("\xFF\xFE" "C\0l\0e\0a\0r\0L\0C\0D\0\n\0", 18));
    // 24 bytes, the NUL included. On the second line "Print(1,1,a" fills columns 1 to 11, which
    // puts the NUL at column 12, as the expected message says.
    folder.write("nul.txt", std::string("ClearLCD\nPrint(1,1,a\0b)\n", 24));
    // Nothing ever opens the other end of this FIFO, so a program that simply opened it for
    // reading would block. The rows using it expect a prompt refusal, and the time limit of
    // runProgram bounds the wait if none comes.
    ASSERT_EQ(::mkfifo(folder.file("pipe.txt").c_str(), 0600), 0);
    std::vector<std::string> argv{kSim};
    // Taken by value, since the placeholders are replaced in place and the table row has to stay
    // unchanged.
    for (std::string argument : c.arguments) {
        // The first pair is spelled out with its type because the element type of the braced list
        // is deduced from it; the bare pairs behind it could not supply one.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{elf}", firmwarePath().string()},
                                         {"{script}", script.string()},
                                         {"{folder}", folder.path().string()},
                                         {"{foldername}", folder.path().filename().string()}}) {
            // The closing brace is part of the key, so "{folder}" does not match inside
            // "{foldername}". With the folder /tmp/x, "{folder}/../{foldername}/image.txt" becomes
            // /tmp/x/../x/image.txt: the same file as /tmp/x/image.txt under another spelling,
            // which a comparison of plain strings would miss.
            if (const auto at = argument.find(key); at != std::string::npos) argument.replace(at, key.size(), value);
        }
        argv.push_back(argument);
    }
    const Finished run = runProgram(argv);
    EXPECT_EQ(run.exitCode, toInt(c.exit)) << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    // A refused run must not leave a picture, a trace or a half-written file, such as the s.png
    // that the row with the bad script line asks for. The firmware fault is exempt, because that
    // run really takes place and may write its results.
    if (c.exit != ExitCode::FirmwareFault) {
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            EXPECT_TRUE(entry.path().extension() == ".txt") << "left behind: " << entry.path();
    }
}

// The numeric rows sit at chosen edges. 10000001 baud is one above the highest rate.
// 18446744073709551616 is 2^64, one more than 64 bits hold, so a parser that wrapped would read 0.
// 18446744073709551615ps does fit but is about 18.4 million seconds, and 9223372036854775808ps, or
// 2^63, about 9.2 million, both over the limit of 1,000,000 s. The 400 nines with "ms" give the
// 402 characters that the message counts while quoting only the first 24.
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
        BadInput{"Utf16Script", {"{elf}", "{folder}/utf16.txt"}, ExitCode::BadScript,
                 "utf16.txt:1: the script is UTF-16 (little-endian) text"},
        BadInput{"RawNulInAScriptLine", {"{elf}", "{folder}/nul.txt"}, ExitCode::BadScript,
                 "nul.txt:2: a raw control byte 0x00 at column 12"},
        BadInput{"UnknownOption", {"{elf}", "{script}", "--colour"}, ExitCode::BadOption, "--colour"},
        BadInput{"BadDuration", {"{elf}", "{script}", "--pause-after-nul", "20"}, ExitCode::BadOption, "no unit"},
        BadInput{"BadPacing", {"{elf}", "{script}", "--pacing", "fast"}, ExitCode::BadOption, "--pacing"},
        BadInput{"BaudOneBeyondTheHighest", {"{elf}", "{script}", "--baud", "10000001"}, ExitCode::BadOption,
                 "--baud"},
        BadInput{"BaudZero", {"{elf}", "{script}", "--baud", "0"}, ExitCode::BadOption, "--baud"},
        BadInput{"BytesLostBackToBack", {"{elf}", "{folder}/burst.txt", "--pacing", "none"}, ExitCode::BytesLost,
                 "bytes were lost or garbled on the link"},
        BadInput{"BytesLostWithAZeroPause", {"{elf}", "{folder}/burst.txt", "--pause-after-nul", "0"},
                 ExitCode::BytesLost, "--allow-loss"},
        BadInput{"LossAllowed", {"{elf}", "{folder}/burst.txt", "--pacing", "none", "--allow-loss"}, ExitCode::Ok, ""},
        BadInput{"PacedBurstLosesNothing", {"{elf}", "{folder}/burst.txt"}, ExitCode::Ok, ""},
        BadInput{"BadPressTime", {"{elf}", "{script}", "--press-at", "soon"}, ExitCode::BadOption, "--press-at"},
        BadInput{"BadPressCount", {"{elf}", "{script}", "--press-after", "3x"}, ExitCode::BadOption, "--press-after"},
        BadInput{"NegativePressCount", {"{elf}", "{script}", "--press-after", "-1"}, ExitCode::BadOption,
                 "from 0 to 1000000000000"},
        BadInput{"HugePressCount", {"{elf}", "{script}", "--press-after", "18446744073709551616"}, ExitCode::BadOption,
                 "from 0 to 1000000000000"},
        BadInput{"DurationOfHundredsOfDigits",
                 {"{elf}", "{script}", "--max-time", std::string(400, '9') + "ms"}, ExitCode::BadOption,
                 "--max-time: '999999999999999999999999...' (402 characters) is too long"},
        BadInput{"CostBeyondTheRange", {"{elf}", "{script}", "--cost", "fill=18446744073709551615ps"},
                 ExitCode::BadOption, "from 0 to 1000000 s"},
        BadInput{"PressTimeBeyondTheRange", {"{elf}", "{script}", "--press-at", "9223372036854775808ps"},
                 ExitCode::BadOption, "from 0 to 1000000 s"},
        BadInput{"ScriptPauseBeyondTheRange", {"{elf}", "{folder}/long.txt"}, ExitCode::BadScript,
                 "long.txt:2: @pause needs a duration"},
        BadInput{"TraceOverTheScript", {"{elf}", "{script}", "--trace", "{script}"}, ExitCode::BadOption,
                 "cmds.txt' is the script, which the run reads"},
        BadInput{"PngOverTheImageByAnotherPath", {"{folder}/../{foldername}/image.txt", "{script}", "--png", "{folder}/image.txt"},
                 ExitCode::BadOption, "is the image, which the run reads"},
        BadInput{"PngOverTheFont", {"{elf}", "{script}", "--font", "{folder}/font.txt", "--png", "{folder}/font.txt"},
                 ExitCode::BadOption, "is the font"},
        BadInput{"TraceOverThePng", {"{elf}", "{script}", "--png", "{folder}/out.txt", "--trace", "{folder}/./out.txt"},
                 ExitCode::BadOption, "is the --png picture too"},
        BadInput{"PngOnADevice", {"{elf}", "{script}", "--png", "/dev/null"}, ExitCode::PngFailed,
                 "a character device, not a regular file"},
        BadInput{"TraceOnAFifo", {"{elf}", "{script}", "--trace", "{folder}/pipe.txt"}, ExitCode::TraceFailed,
                 "a FIFO (named pipe), not a regular file"},
        BadInput{"DeviceAsElf", {"/dev/zero", "{script}"}, ExitCode::ElfUnreadable, "a character device"},
        BadInput{"FifoAsElf", {"{folder}/pipe.txt", "{script}"}, ExitCode::ElfUnreadable, "a FIFO"},
        BadInput{"DeviceAsScript", {"{elf}", "/dev/zero"}, ExitCode::BadScript, "is not a regular file"},
        BadInput{"FifoAsScript", {"{elf}", "{folder}/pipe.txt"}, ExitCode::BadScript, "is not a regular file"},
        BadInput{"DeviceAsFont", {"{elf}", "{script}", "--font", "/dev/zero"}, ExitCode::FontUnusable, "not a file"},
        BadInput{"NoScript", {"{elf}"}, ExitCode::BadOption, "give a script"},
        BadInput{"BadGdbEndpoint", {"{elf}", "{script}", "--gdb", "host:3333"}, ExitCode::BadOption,
                 "'host' is no IP address"},
        BadInput{"MissingFont", {"{elf}", "{script}", "--font", "{folder}/none.psf"}, ExitCode::FontUnusable,
                 "none.psf"},
        BadInput{"PngIntoMissingFolder", {"{elf}", "{script}", "--png", "{folder}/no/s.png"}, ExitCode::PngFailed,
                 "does not exist"},
        BadInput{"TraceIntoMissingFolder", {"{elf}", "{script}", "--trace", "{folder}/no/t.jsonl"},
                 ExitCode::TraceFailed, "does not exist"},
        BadInput{"FirmwareFault", {SIM_FAULTING_IMAGE, "{script}"}, ExitCode::FirmwareFault, "firmware fault"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault ends the run with its own exit code, but what was gathered up to then is still
// delivered: the report on standard error, the summary on standard output, and both files.
TEST(FirmwareFault, PrintsTheCoreReportAndStillWritesTheRun) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    const Finished run = runProgram({kSim, SIM_FAULTING_IMAGE, script.string(), "--png", folder.file("s.png").string(),
                                     "--trace", folder.file("t.jsonl").string()});
    EXPECT_EQ(run.exitCode, toInt(ExitCode::FirmwareFault));
    // Each part is looked for on its own, so the order and layout of the report may change while
    // the address, the symbol and the registers have to stay in it.
    for (const char* part : {"firmware fault", "0x08006000", "fault_handler", "r0", "sp", "lr"})
        EXPECT_NE(run.errors.find(part), std::string::npos) << part << " in\n" << run.errors;
    EXPECT_NE(run.output.find("ended: the firmware faulted"), std::string::npos) << run.output;
    // Only the existence of the two files is checked here, not what they hold.
    EXPECT_TRUE(std::filesystem::exists(folder.file("s.png")));
    EXPECT_TRUE(std::filesystem::exists(folder.file("t.jsonl")));
}

// A title of control bytes would drive the terminal (clear it, retitle the window): it is
// printed escaped.
TEST(Program, PrintsATitleThatIsNoTextEscaped) {
    // The title is changed in a copy of a built image instead of building another one, which works
    // as long as the new bytes take exactly the room of the old.
    TempFolder folder;
    std::ifstream in(SIM_FAULTING_IMAGE, std::ios::binary);
    // With parentheses instead of braces this line could be read as the declaration of a function.
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The length 9 takes in the terminating NUL, so only a string that ends in "Faulting" is
    // found, not a longer one that merely contains the word.
    const auto at = bytes.find(std::string("Faulting\0", 9));
    ASSERT_NE(at, std::string::npos);
    // The new title is 8 bytes like the old one: ESC, "[2J", BEL, "in" and 0xFF are 1 + 3 + 1 + 2
    // + 1. Any other length would shift everything behind it and break the offsets recorded in the
    // ELF file.
    bytes.replace(at, 8, "\x1b[2J\x07in\xff");
    const auto image = folder.write("title.txt", bytes);
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    const Finished run = runProgram({kSim, image.string(), script.string()});
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the title. Printable characters such as "[2J" stay as they are, and only the
    // other bytes turn into \x escapes.
    EXPECT_EQ(run.output.rfind("menu: \\x1B[2J\\x07in\\xFF\n", 0), 0u) << run.output;
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
}

TEST(Program, ReadsTheScriptFromStandardInput) {
    TempFolder folder;
    // ChildProcess is used directly because runProgram gives its program nothing on standard
    // input. The "-" stands where the script's path would.
    ChildProcess sim({kSim, firmwarePath().string(), "-", "--trace", folder.file("t.jsonl").string()});
    sim.writeInput("@pause-after-nul 3ms\nPrint(1,2,from stdin)\n");
    // A reader of a pipe sees the end of its input only when the writing end is closed. Without
    // this call a program that reads its script to the end would wait until the deadline.
    sim.closeInput();
    const auto exit = sim.waitForExit(after(std::chrono::seconds(20)));
    // Empty when the program was still running at the deadline, and the next line dereferences it,
    // so the test has to stop here.
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << sim.errors();
    // Two lines went in but one command is counted: the @ directive sets the pacing and is not
    // sent as a command.
    EXPECT_NE(sim.output().find("commands: 1 sent, 1 received (NULs taken), 1 drawn"), std::string::npos)
        << sim.output();
}

// A list option takes one value per occurrence, so the paths behind it stay the image and
// the script; --max-time 0 is "no limit", as --help says.
TEST(CommandLine, ListOptionsTakeOneValueEachAndZeroIsNoLimit) {
    // The paths stand right behind option values on purpose. If --press-after went on collecting
    // after 5, it would swallow img.elf, and if --press-at did after 3ms, s.txt. The repeated
    // option has to append, giving 5 and 7 in the order written.
    const char* argv[] = {"beamdraw-sim", "--press-after", "5", "img.elf", "--press-after", "7", "--press-at", "3ms",
                          "s.txt", "--cost", "fill=2ms", "--max-time", "0"};
    const CommandLine line = parseCommandLine(static_cast<int>(std::size(argv)), argv);
    // Without a configuration the lines below would dereference an empty value, so a refused
    // command line ends the test here and shows the parser's message.
    ASSERT_TRUE(line.config) << line.message;
    EXPECT_EQ(line.config->elf, "img.elf");
    EXPECT_EQ(line.config->script, std::filesystem::path("s.txt"));
    EXPECT_EQ(line.config->pressAfterCalls, (std::vector<std::uint64_t>{5, 7}));
    EXPECT_EQ(line.config->pressTimes, (std::vector<std::uint64_t>{3 * kMillisecond}));
    EXPECT_EQ(line.config->costs.of(device::Service::FillArea), 2 * kMillisecond);
    EXPECT_EQ(line.config->maxTime, 0u);

    // The accepted side of the limit whose other side, 10000001, is refused in the table of bad
    // inputs.
    const char* fastest[] = {"beamdraw-sim", "img.elf", "s.txt", "--baud", "10000000"};
    const CommandLine highest = parseCommandLine(static_cast<int>(std::size(fastest)), fastest);
    ASSERT_TRUE(highest.config) << highest.message;
    EXPECT_EQ(highest.config->baud, 10'000'000u) << "the highest rate is taken";
}

// An option given an empty value (an unset variable in a script) is refused, never taken as
// left out: the run would end with 0 and without the picture, trace or page asked for.
TEST(CommandLine, AnEmptyValueIsRefused) {
    for (const char* option :
         {"--png", "--trace", "--coverage", "--serve", "--pty-link", "--max-time", "--pause-after-nul", "--speed-delay"}) {
        // The empty string is an argument of its own, so the option does have a value. That is a
        // different case from an option standing last with nothing behind it.
        const char* argv[] = {"beamdraw-sim", "img.elf", "s.txt", option, ""};
        const CommandLine line = parseCommandLine(static_cast<int>(std::size(argv)), argv);
        EXPECT_FALSE(line.config) << option;
        EXPECT_EQ(line.exit, ExitCode::BadOption) << option;
        EXPECT_NE(line.message.find(std::string(option) + ": an empty value"), std::string::npos) << line.message;
    }
}

TEST(Help, ListsEveryExitCode) {
    const Finished run = runProgram({kSim, "--help"});
    EXPECT_EQ(run.exitCode, 0);
    // The expected text is built from the same table the codes come from: the number, two spaces,
    // the meaning. An entry added there without a line in --help fails this test, and so does a
    // change of the spacing.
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
    // Lines whose figures depend on the host's speed or on the firmware's build are matched by
    // their label alone, as "device/wall" and "instructions: "; the others are matched with their
    // numbers.
    for (const char* line : {"commands: 2 sent, 2 received (NULs taken), 2 drawn", "0 lost to overrun, 0 garbled",
                             "lamps: green off, red off", "device/wall", "instructions: "})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << " in\n" << run.output;
    EXPECT_GT(std::filesystem::file_size(folder.file("s.png")), 0u);
}

// A screen, a trace or a bug report names the exact image: the summary and --version give
// the build ID its link recorded (the loader's reading of it is tested on its own).
TEST(Program, NamesTheImageByItsBuildId) {
    const std::string id = emu::ElfImage::load(firmwarePath()).buildId();
    // With an empty ID the searches below would be satisfied by any build ID at all, so the test
    // must not go on.
    ASSERT_FALSE(id.empty());
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    const Finished run = runProgram({kSim, firmwarePath().string(), script.string()});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // The newline belongs to the expected text, so nothing may follow the ID on its line.
    EXPECT_NE(run.output.find("  image: " + firmwarePath().string() + ", build ID " + id + "\n"), std::string::npos)
        << run.output;

    const Finished version = runProgram({kSim, "--version", firmwarePath().string()});
    EXPECT_EQ(version.exitCode, 0) << version.errors;
    EXPECT_EQ(version.output.rfind("beamdraw-sim ", 0), 0u) << version.output;
    EXPECT_NE(version.output.find("build ID " + id), std::string::npos) << version.output;

    // This run ends in a firmware fault, so its exit code is not compared; only the summary's
    // wording for an image without an ID matters.
    const Finished fixture = runProgram({kSim, SIM_FAULTING_IMAGE, script.string()});
    EXPECT_NE(fixture.output.find("no build ID"), std::string::npos) << "linked without one:\n" << fixture.output;
}

TEST(Program, AnswersVersionWithoutAnImage) {
    const Finished run = runProgram({kSim, "--version"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output.rfind("beamdraw-sim " BEAMDRAW_KIT_VERSION, 0), 0u) << run.output;
    EXPECT_EQ(run.output.find("image:"), std::string::npos) << run.output;

    // Naming an image asks for its build ID as well, so a missing file is an error instead of
    // being passed over in favour of the bare version.
    const Finished missing = runProgram({kSim, "--version", std::string("/no/such/image.elf")});
    EXPECT_EQ(missing.exitCode, toInt(ExitCode::ElfUnreadable)) << "an image named must be readable";
}

// "-" for an output is standard output: the picture or the trace goes there, and the run's
// own text to standard error.
TEST(Program, WritesThePictureOrTheTraceToStandardOutput) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "@pause-after-nul 3ms\nClearLCD\n");
    // Only a script is named, so the kit's own image runs. The signature must stand at offset 0,
    // which any line of text printed ahead of the picture would prevent.
    const Finished png = runProgram({kSim, script.string(), "--png", "-"});
    EXPECT_EQ(png.exitCode, 0) << png.errors;
    EXPECT_EQ(png.output.rfind("\x89PNG\r\n", 0), 0u) << "the picture alone on standard output";
    EXPECT_NE(png.errors.find("summary:"), std::string::npos) << png.errors;

    const Finished trace = runProgram({kSim, script.string(), "-t", "-", "--trace-no-idle"});
    EXPECT_EQ(trace.exitCode, 0) << trace.errors;
    std::istringstream lines(trace.output);
    std::vector<std::string> services;
    // Each line has to be a JSON object of its own. A line of ordinary text mixed into the trace
    // makes the parser throw, and that fails the test.
    for (std::string line; std::getline(lines, line);) services.push_back(nlohmann::json::parse(line)["service"]);
    // Guards the access to the second and the last element below, which would be out of bounds on
    // a shorter trace.
    ASSERT_GE(services.size(), 3u) << trace.output;
    EXPECT_EQ(services[1], "Host_FillArea");
    EXPECT_EQ(services.back(), "Host_Leave7");

    // One stream cannot carry two files, so asking for both on it is refused as a bad option.
    const Finished both = runProgram({kSim, script.string(), "--png", "-", "--trace", "-"});
    EXPECT_EQ(both.exitCode, toInt(ExitCode::BadOption));
    EXPECT_NE(both.errors.find("standard output"), std::string::npos) << both.errors;
}

// As installed (and in the build tree, laid out the same way): without an image the kit's
// own runs; one argument that is not an ELF file is the script; "--" ends the options.
struct Use {
    const char* name;
    std::vector<std::string> arguments;  // {elf} and {folder} are filled in
    ExitCode exit;
    // An owning string, unlike in BadInput, because one row puts its expected text together at run
    // time from the path of the kit's image.
    std::string says;  // in standard output for a run, standard error for a refusal
    bool summary = true;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Use.
// Without it a failing test would show the row as a dump of raw bytes.
void PrintTo(const Use& c, std::ostream* os) { *os << c.name; }

class InstalledUse : public ::testing::TestWithParam<Use> {};

TEST_P(InstalledUse, RunsTheKitsOwnImageWhenNoneIsGiven) {
    const Use& c = GetParam();
    TempFolder folder;
    folder.write("cmds.txt", "@pause-after-nul 3ms\nClearLCD\n");
    folder.write("-odd.txt", "@pause-after-nul 3ms\nClearLCD\n");
    std::vector<std::string> argv{kSim};
    for (std::string argument : c.arguments) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{elf}", firmwarePath().string()},
                                         {"{folder}", folder.path().string()}})
            if (const auto at = argument.find(key); at != std::string::npos) argument.replace(at, key.size(), value);
        argv.push_back(argument);
    }
    const Finished run = runProgram(argv);
    EXPECT_EQ(run.exitCode, toInt(c.exit)) << run.errors;
    // A successful run is judged by what it printed on standard output, a refusal by standard
    // error.
    EXPECT_NE((c.exit == ExitCode::Ok ? run.output : run.errors).find(c.says), std::string::npos)
        << run.output << run.errors;
    // Comparing the two truth values checks both directions: the summary has to be there by
    // default and has to be missing under -q.
    if (c.exit == ExitCode::Ok) {
        EXPECT_EQ(run.output.find("summary:") != std::string::npos, c.summary) << run.output;
    }
}

// Normalised to match the path the program prints: /x/bin/../share/beamdraw/Beamdraw.elf becomes
// /x/share/beamdraw/Beamdraw.elf. This works on the text alone and does not look at the file
// system.
const std::string kKitImage =
    (std::filesystem::path(BEAMDRAW_BIN_DIR) / "../share/beamdraw/Beamdraw.elf").lexically_normal().string();

// The rows fix how plain arguments are told apart. A single one is the image if it is an ELF file,
// and then the script is lacking; otherwise it is the script. With two, the first is the image,
// and if it is missing the run fails instead of falling back to the kit's. Behind "--" even
// --max-time is a plain argument, here a third one that has no place.
INSTANTIATE_TEST_SUITE_P(
    Program, InstalledUse,
    ::testing::Values(
        Use{"AScriptAlone", {"{folder}/cmds.txt"}, ExitCode::Ok, "image: " + std::string(kKitImage) + ", build ID"},
        Use{"AnImageAlone", {"{elf}"}, ExitCode::BadOption, "give a script"},
        Use{"Nothing", {}, ExitCode::BadOption, "give a script"},
        Use{"AnImageNamedThatIsMissing", {"{folder}/none.elf", "{folder}/cmds.txt"}, ExitCode::ElfUnreadable, "none.elf"},
        Use{"AScriptNamedLikeAnOptionBehindTheEnd", {"--", "{folder}/-odd.txt"}, ExitCode::Ok, "1 drawn"},
        Use{"ShortOptionsAndTheEndOfOptions", {"-v", "-t", "{folder}/t.jsonl", "--", "{elf}", "{folder}/-odd.txt"},
            ExitCode::Ok, "received: ClearLCD"},
        Use{"QuietRunsWithoutASummary", {"-q", "-o", "{folder}/s.png", "{folder}/cmds.txt"}, ExitCode::Ok, "", false},
        Use{"OptionsBehindTheEndAreArguments", {"{elf}", "--", "{folder}/cmds.txt", "--max-time"}, ExitCode::BadOption,
            "unexpected argument: --max-time"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace beamdraw::sim::test
