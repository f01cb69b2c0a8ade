// Reading the input script: what each kind of line sends, and a clear file:line error for
// each kind of bad line.
#include "command/script.h"

#include "common/duration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <unistd.h>

namespace beamdraw::command {
namespace {

using namespace std::string_literals;

// Parses from memory under a fixed name; BadScript expects that same "cmds.txt" at the head of
// each message.
Script parse(const std::string& text) {
    std::istringstream in(text);
    return parseScript(in, "cmds.txt");
}

TEST(Script, EachLineKindBecomesItsEvent) {
    const Script script = parse(
        "# a comment\n"
        "\n"
        "Print(10,20,Hi there)\r\n"
        "  @pause 50ms\n"
        "@pause-after-nul 2ms\n"
        "@press\n"
        "@baud 38400\n"
        "@raw Line(1,\n"
        "Tab\\tNl\\nBs\\\\Nul\\0Hex\\x41\\x7e\n"
        "\\x40not a directive\n");
    using Kind = ScriptEvent::Kind;
    // Ten lines give eight events, as the comment and the blank line give none. It is an ASSERT
    // because the checks below index into the list.
    ASSERT_EQ(script.events.size(), 8u);
    EXPECT_EQ(script.events[0].kind, Kind::Send);
    // 21 characters and the closing NUL. The length must be given, since a std::string made from
    // the literal alone would stop before the NUL and the check would miss it.
    EXPECT_EQ(script.events[0].bytes, std::string("Print(10,20,Hi there)\0", 22)) << "the CR of CR LF is dropped";
    // Lines count from 1 and include those that give no event: the comment and the blank line make
    // this the third.
    EXPECT_EQ(script.events[0].line, 3u);
    EXPECT_EQ(script.events[1].kind, Kind::Pause);
    EXPECT_EQ(script.events[1].picoseconds, 50 * kMillisecond);
    EXPECT_EQ(script.events[2].kind, Kind::PauseAfterNul);
    EXPECT_EQ(script.events[2].picoseconds, 2 * kMillisecond);
    EXPECT_EQ(script.events[3].kind, Kind::Press);
    EXPECT_EQ(script.events[4].kind, Kind::Baud);
    EXPECT_EQ(script.events[4].baud, 38400u);
    EXPECT_EQ(script.events[5].bytes, "Line(1,") << "@raw sends no NUL";
    // Escapes become single bytes, and the NUL written as \0 stays inside the same event: 19 bytes
    // from the line and the closing NUL make 20.
    EXPECT_EQ(script.events[6].bytes, std::string("Tab\tNl\nBs\\Nul\0HexA~\0", 20));
    // Directives are recognised before escapes are decoded, so \x40 is the way to begin a command
    // with '@'.
    EXPECT_EQ(script.events[7].bytes, std::string("@not a directive\0", 17));
}

// A UTF-8 byte-order mark is no part of the first line: a first @pause or comment keeps
// its meaning. Typed Latin-1 characters go out as the device's bytes, tabs stand where
// blanks may, and escapes still send any byte.
TEST(Script, ReadsUtf8WithOrWithoutItsMark) {
    using Kind = ScriptEvent::Kind;
    const Script paused = parse("\xEF\xBB\xBF@pause 5ms\ncaf\xC3\xA9 \xC2\xB0\n");
    ASSERT_EQ(paused.events.size(), 2u);
    EXPECT_EQ(paused.events[0].kind, Kind::Pause);
    EXPECT_EQ(paused.events[0].picoseconds, 5 * kMillisecond);
    // The two UTF-8 pairs C3 A9 and C2 B0 each become one byte, E9 and B0, so the six characters
    // and the NUL make 7 bytes.
    EXPECT_EQ(paused.events[1].bytes, std::string("caf\xE9 \xB0\0", 7));

    const Script commented = parse("\xEF\xBB\xBF# a comment\n@pause\t1ms\n\t# indented\nClearLCD\n\\x1B\\t\n");
    ASSERT_EQ(commented.events.size(), 3u);
    EXPECT_EQ(commented.events[1].bytes, std::string("ClearLCD\0", 9));
    EXPECT_EQ(commented.events[1].line, 4u);
    // Control bytes written as escapes are sent; typed raw in a command they are refused, as
    // BadScript shows.
    EXPECT_EQ(commented.events[2].bytes, std::string("\x1B\t\0", 3));
}

struct BadLine {
    const char* name;
    // A std::string, not a pointer, because some of the scripts hold NULs that would cut a C
    // string short.
    std::string text;
    unsigned line;
    const char* says;
};

class BadScript : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadScript, NamesFileLineAndWhatIsWrong) {
    const BadLine& c = GetParam();
    try {
        // parse() must throw. If it returns, FAIL ends the test there, and the catch takes
        // ScriptError only, so an error of another type fails the test as well.
        parse(c.text);
        FAIL() << "accepted";
    } catch (const ScriptError& e) {
        const std::string message = e.what();
        EXPECT_EQ(e.line(), c.line);
        // rfind with position 0 matches only at the very start, so the message must begin with,
        // say, "cmds.txt:2: ".
        EXPECT_EQ(message.rfind("cmds.txt:" + std::to_string(c.line) + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadScript,
    ::testing::Values(BadLine{"UnknownDirective", "ClearLCD\n@wait 5ms\n", 2, "unknown directive '@wait'"},
                      BadLine{"PauseWithoutUnit", "@pause 50\n", 1, "no unit"},
                      BadLine{"PauseWithoutDuration", "@pause\n", 1, "no number"},
                      BadLine{"PauseUnknownUnit", "@pause 5 weeks\n", 1, "unknown unit 'weeks'"},
                      BadLine{"PauseOfHundredsOfDigits",
                              "ClearLCD\n@pause 1000000000000000000000000000000000000000000000000000000000000000000"
                              "0000000000000000000000000000000000000000000000000000000000000000000000000ms\n",
                              2, "is too long: a duration goes from 0 to 1000000 s"},
                      BadLine{"PauseBeyondTheRange", "@pause 299999min\n", 1, "from 0 to 1000000 s"},
                      BadLine{"PausesAddingUpBeyondTheRange",
                              "@pause 999999s\n@pause 999999s\n", 2, "pauses add up to more than 1000000 s"},
                      BadLine{"PausesBehindNulsAddingUp",
                              "@pause-after-nul 600000s\nClearLCD\nClearLCD\n", 3,
                              "pauses add up to more than 1000000 s"},
                      BadLine{"BaudNotANumber", "@baud fast\n", 1, "@baud needs a bit rate"},
                      BadLine{"BaudZero", "@baud 0\n", 1, "@baud needs a bit rate"},
                      BadLine{"BaudOneBeyondTheHighest", "@baud 10000000\n@baud 10000001\n", 2,
                              "@baud needs a bit rate from 1 to 10000000"},
                      BadLine{"PressWithArgument", "@press now\n", 1, "@press takes nothing"},
                      BadLine{"RawEmpty", "@raw\n", 1, "@raw needs the bytes"},
                      BadLine{"UnknownEscape", "# ok\nPrint(1,1,\\q)\n", 2, "unknown escape \\q (column 11)"},
                      BadLine{"EscapeColumnInRaw", "  @raw ab\\x4g\n", 1, "(column 10)"},
                      BadLine{"ShortHexEscape", "Print(1,1,\\x4)\n", 1, "two hex digits"},
                      BadLine{"TrailingBackslash", "Print(1,1,x\\\n", 1, "a backslash ends the line"},
                      // Encodings: the script is UTF-8; other encodings and raw control bytes
                      // are refused where they stand (escapes are the way to send a byte).
                      BadLine{"Utf16LittleEndian", "\xFF\xFE" "C\0l\0e\0a\0r\0\n\0"s, 1,
                              "the script is UTF-16 (little-endian) text: save it as UTF-8"},
                      BadLine{"Utf16BigEndian", "\xFE\xFF\0C\0l"s, 1, "UTF-16 (big-endian)"},
                      BadLine{"Utf32LittleEndian", "\xFF\xFE\0\0" "C\0\0\0"s, 1, "UTF-32 (little-endian)"},
                      BadLine{"Utf32BigEndian", "\0\0\xFE\xFF\0\0\0C"s, 1, "UTF-32 (big-endian)"},
                      BadLine{"Utf16WithoutAMark", "C\0l\0e\0a\0r\0L\0C\0D\0\n\0"s, 1,
                              "0x00 at column 2: a script is text"},
                      BadLine{"RawNulInsideALine", "ClearLCD\nPrint(1,1,a\0b)\n"s, 2,
                              "a raw control byte 0x00 at column 12"},
                      BadLine{"RawEscapeInAComment", "# \x1B[2J\n", 1, "a raw control byte 0x1B at column 3"},
                      BadLine{"CarriageReturnsAlone", "ClearLCD\rPrint(1,1,x)\r", 1, "CR alone"},
                      BadLine{"TabInsideACommand", "Print(1,1,a\tb)\n", 1,
                              "U+0009 (tab) at column 12: the device's font cannot show it"},
                      BadLine{"CharacterBeyondLatin1", "ClearLCD\nPrint(1,1,\xE2\x82\xAC)\n", 2,
                              "(U+20AC) at column 11: the device's font cannot show it"},
                      BadLine{"Latin1File", "Print(1,1,caf\xE9)\n", 1, "byte 0xE9 at column 14, which is not UTF-8"},
                      BadLine{"UnshowableInRaw", "@raw \xE2\x82\xAC\n", 1, "(U+20AC) at column 6"}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepted ends of the range, to go with BaudZero and BaudOneBeyondTheHighest, which lie one
// step outside it.
TEST(Script, TheLowestAndHighestBitRatesAreTaken) {
    const Script script = parse("@baud 1\n@baud 10000000\n");
    ASSERT_EQ(script.events.size(), 2u);
    EXPECT_EQ(script.events[0].baud, 1u);
    EXPECT_EQ(script.events[1].baud, 10'000'000u);
}

TEST(Script, AMissingFileIsAScriptError) {
    // The error comes from open() itself, so a caller learns of the missing file before it asks
    // for any event.
    EXPECT_THROW(ScriptFile::open("/nonexistent/cmds.txt"), ScriptError);
}

TEST(ScriptFile, ABadLineStopsItBeforeAnythingIsRead) {
    // The process number keeps tests run in parallel from writing to the same file.
    const auto path = std::filesystem::temp_directory_path() / ("script-test-" + std::to_string(::getpid()) + ".txt");
    {
        // The inner block closes the stream, and so writes out its buffer, before open() reads the
        // file.
        std::ofstream out(path);
        out << "ClearLCD\n";
        for (int i = 0; i < 5000; ++i) out << "Print(1,1,x)\n";
        // The bad line is the last one, number 1 + 5000 + 1 = 5002, so open() can only report it
        // after checking the whole script.
        out << "@pause soon\n";
    }
    try {
        ScriptFile::open(path);
        // ADD_FAILURE does not leave the function, so the file is removed below in this case too.
        ADD_FAILURE() << "opened";
    } catch (const ScriptError& e) {
        EXPECT_EQ(e.line(), 5002u) << e.what();
    }
    std::filesystem::remove(path);
}

TEST(ScriptFile, IsReadAgainFromItsStartEventByEvent) {
    const auto path = std::filesystem::temp_directory_path() / ("script-test-" + std::to_string(::getpid()) + "b.txt");
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // it is opened for reading. "Li" and the line behind it join on the wire into Line(1,2,003,4).
    std::ofstream(path) << "ClearLCD\n@raw Li\nne(1,2,003,4)\n@press\n";
    const auto file = ScriptFile::open(path);
    // Two, not three: the @raw bytes carry no NUL and belong to the command that the next line
    // ends. The counts are ready before the first event is read.
    EXPECT_EQ(file->commands(), 2u);
    // "ClearLCD" and its NUL, the two raw bytes, then 13 characters and a NUL. @press adds none.
    EXPECT_EQ(file->bytes(), 9u + 2u + 14u);
    std::vector<std::string> sent;
    // reader() is called afresh for every event, so it must hand back the same reader with its
    // place kept; one that began anew each time would never let this loop end.
    while (auto event = file->reader().next())
        if (event->kind == ScriptEvent::Kind::Send) sent.push_back(event->bytes);
    EXPECT_EQ(sent, (std::vector<std::string>{std::string("ClearLCD\0", 9), "Li", std::string("ne(1,2,003,4)\0", 14)}));
    std::filesystem::remove(path);
}

TEST(ScriptFile, RefusesWhatIsNoRegularFile) {
    // One path is a device that can be read without end, the other a directory. Both are refused
    // with the path in front and no line number.
    for (const char* path : {"/dev/zero", "/tmp"}) {
        try {
            ScriptFile::open(path);
            ADD_FAILURE() << path;
        } catch (const ScriptError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string(path) + ": ", 0), 0u) << e.what();
        }
    }
}

// Standard input that never ends (yes ClearLCD | ..., or comments without end) is refused
// once its copy passes the bound, instead of filling the disk and never starting.
TEST(ScriptFile, EndlessStandardInputIsRefusedAtTheCopysBound) {
    class Endless final : public std::streambuf {
    public:
        explicit Endless(std::string line) : line_(std::move(line)) {}

    private:
        // Called whenever the buffer is used up. It offers the same line again and never reports
        // the end of the file, so only the reader's own bound can stop the reading. The line must
        // not be empty, as its first character is returned.
        int_type underflow() override {
            setg(line_.data(), line_.data(), line_.data() + line_.size());
            return traits_type::to_int_type(line_[0]);
        }
        // The get area points into this string, so it must not change while the stream is being
        // read.
        std::string line_;
    };
    // One line sends a command and the other sends nothing, which shows that the bound counts the
    // bytes copied and not the commands found.
    for (const char* line : {"ClearLCD\n", "# only a comment\n"}) {
        Endless endless(line);
        // std::cin is shared by the whole process, so its own buffer is kept to be put back.
        std::streambuf* const saved = std::cin.rdbuf(&endless);
        try {
            // "-" stands for standard input, and the second argument lowers the copy's bound to 64
            // KiB to keep the test quick.
            ScriptFile::open("-", 64 * 1024);
            ADD_FAILURE() << "opened " << line;
        } catch (const ScriptError& e) {
            EXPECT_NE(std::string(e.what()).find("give the script as a file"), std::string::npos) << e.what();
            // 65536 / 20 is 3276 lines. The bound is met after about 7281 lines of 9 bytes, or
            // 3855 of 17, so both pass this check, while a refusal long before the bound would
            // not.
            EXPECT_GT(e.line(), 64u * 1024 / 20) << "at the bound, not before";
        }
        // Must run on every turn: endless dies at the end of the loop body and std::cin would be
        // left with a dangling buffer. Setting the buffer also clears the stream's error flags.
        std::cin.rdbuf(saved);
    }
}

TEST(Duration, ReadsAndPrintsTheUnitsOfTheCommandLine) {
    EXPECT_EQ(parseDuration("20ms"), 20 * kMillisecond);
    EXPECT_EQ(parseDuration("1.5 s"), 1500 * kMillisecond);
    EXPECT_EQ(parseDuration("500us"), 500 * kMicrosecond);
    EXPECT_EQ(parseDuration("2min"), 120 * kSecond);
    EXPECT_EQ(parseDuration("0s"), 0u);
    // In turn: nothing at all, no number, no unit, two points, a sign, an unknown unit, a point
    // without digits, and an exponent.
    for (const char* bad : {"", "ms", "20", "1..2ms", "-5ms", "5 parsecs", ".ms", "1e3ms"})
        EXPECT_THROW(parseDuration(bad), std::invalid_argument) << bad;
    EXPECT_EQ(formatDuration(1500 * kMillisecond), "1.5 s");
    EXPECT_EQ(formatDuration(20 * kMicrosecond), "20 us");
    EXPECT_EQ(formatDuration(0), "0 s");
}

// Exact to the picosecond over the whole range; every value beyond it is refused (none is
// clamped or wrapped), however many digits it has.
TEST(Duration, IsExactUpToTheLongestAndRefusesEverythingBeyond) {
    EXPECT_EQ(parseDuration("0"), 0u) << "zero needs no unit";
    EXPECT_EQ(parseDuration("0.000"), 0u);
    EXPECT_EQ(parseDuration("0.000000000001s"), 1u);
    EXPECT_EQ(parseDuration("0.5ps"), 1u) << "half a picosecond rounds up";
    EXPECT_EQ(parseDuration("0.4ps"), 0u);
    EXPECT_EQ(parseDuration("1.000000000001s"), kSecond + 1);
    // 16666.5 x 60 = 999990 s: the fraction is applied to the minutes without loss.
    EXPECT_EQ(parseDuration("16666.5min"), 999'990 * kSecond);
    EXPECT_EQ(parseDuration("1000000s"), kLongestDuration);
    // 1000000 s is 10^18 ps, which a 64-bit count holds, so both spellings give the same value.
    EXPECT_EQ(parseDuration("1000000000000000000ps"), kLongestDuration);
    // Leading zeros do not count towards a number being too long.
    EXPECT_EQ(parseDuration("00000000000000000000000000000000012ms"), 12 * kMillisecond);
    // The first two are one picosecond too long, and 16667min is 1000020 s. The next three lie at
    // 2^63, 2^64 and 2^64 - 1, where a 64-bit value would turn negative, wrap to 0 or just fit;
    // the last has far more digits than such a value can hold.
    for (const char* beyond : {"1000000.000000000001s", "1000000000000000001ps", "16667min",
                               "9223372036854775808ps", "18446744073709551616ps", "18446744073709551615ps",
                               "99999999999999999999999999999999999999999999999999999999s"}) {
        try {
            parseDuration(beyond);
            ADD_FAILURE() << beyond << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("from 0 to 1000000 s"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace beamdraw::command
