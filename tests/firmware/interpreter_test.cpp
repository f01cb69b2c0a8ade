// The command interpreter, driven through the real image: each case sends one command
// (its text and a NUL) and compares the drawing calls the host saw.
#include <gtest/gtest.h>

#include "firmware_rig.h"

namespace beamdraw::test {
namespace {

constexpr std::uint32_t kRed = 0x00F8, kGreen = 0xE007, kBlue = 0x1F00, kBlack = 0, kWhite = 0xFFFF;

struct InterpreterCase {
    const char* name;
    std::string command;
    std::vector<RecordedCall> expected;
};

void PrintTo(const InterpreterCase& c, std::ostream* os) { *os << c.name; }

class Interpreter : public ::testing::TestWithParam<InterpreterCase> {};

TEST_P(Interpreter, DrawsWhatTheCommandSays) {
    FirmwareRig rig;
    const auto& c = GetParam();
    const auto drawn = rig.interpret(c.command);
    EXPECT_EQ(drawn, c.expected) << "command: " << c.command << "\ndrawn:\n"
                                 << describe(drawn) << "expected:\n" << describe(c.expected);
}

const std::string k40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";

INSTANTIATE_TEST_SUITE_P(
    Commands, Interpreter,
    ::testing::Values(
        InterpreterCase{"PrintHello", "Print(10,20,Hello)", {Text(10, 20, "Hello")}},
        InterpreterCase{"PixelTwoPoints", "PixelBLUE(2,0,0,10,20,30,40)", {Point(10, 20, kBlue), Point(30, 40, kBlue)}},
        InterpreterCase{"LineGreen", "LineGREEN(10,20,100,005)", {Segment(10, 20, 100, 5, kGreen)}},
        InterpreterCase{"LineRedRoad", "LineRED(10,20,100,050)", {Segment(10, 20, 100, 50, kRed)}},
        InterpreterCase{"ClearAlone", "ClearLCD", {Fill(0, 0, 128, 128, kWhite)}},
        InterpreterCase{"CommasInMessage", "Print(10,20,a,b)", {Text(10, 20, "a,b")}},
        InterpreterCase{"RedBeatsBlue", "LineBLUE RED(1,2,003,004)", {Segment(1, 2, 3, 4, kRed)}},
        InterpreterCase{"GreenBeatsBlue", "PixelBLUEGREEN(1,0,0,7,8)", {Point(7, 8, kGreen)}},
        InterpreterCase{"RedBeatsGreen", "LineGREENRED(1,2,003,004)", {Segment(1, 2, 3, 4, kRed)}},
        InterpreterCase{"LowerCaseIsNoColour", "Linered(1,2,003,004)", {Segment(1, 2, 3, 4, kBlack)}},
        InterpreterCase{"KeywordInMessage", "Print(5,5,Lines)", {Text(5, 5, "Lines"), Segment(5, 5, 0, 0, kBlack)}},
        InterpreterCase{"CaseSensitiveKeyword", "Print(5,5,Outline)", {Text(5, 5, "Outline")}},
        InterpreterCase{"ClearThenPrint", "ClearLCDPrint(0,0,Hi)", {Fill(0, 0, 128, 128, kWhite), Text(0, 0, "Hi")}},
        InterpreterCase{"StepOrderIsFixed", "Line Pixel Print ClearLCD(1,0,0,9,9)",
                        {Fill(0, 0, 128, 128, kWhite), Text(1, 0, "0,9,9"), Point(9, 9, kBlack),
                         Segment(9, 9, 9, 9, kBlack)}},
        InterpreterCase{"WrapsAbove127", "Print(200,20,x)", {Text(72, 20, "x")}},
        InterpreterCase{"ThreeDigitY", "LineBLUE(5,123,100,050)", {Segment(5, 123, 100, 50, kBlue)}},
        // 128 is 0 again, in every field: start, points, end x and end y.
        InterpreterCase{"PointsWrapFrom128", "PixelRED(2,_,_,128,255,130,129)", {Point(0, 127, kRed), Point(2, 1, kRed)}},
        InterpreterCase{"LineWrapsFrom128", "LineGREEN(128,200,255,128)", {Segment(0, 72, 127, 0, kGreen)}},
        InterpreterCase{"WrapsNegative", "Print(-1,5,x)", {Text(127, 5, "x")}},
        InterpreterCase{"CutsToThreeCharacters", "Print(1234,5,x)", {Text(123, 5, "x")}},
        InterpreterCase{"NoDigitsReadZero", "Print(ab,cd,x)", {Text(0, 0, "x")}},
        InterpreterCase{"PixelCountZero", "PixelRED(0,0,0,10,20)", {}},
        InterpreterCase{"PixelCountWraps", "Pixel(130,0,0,1,2,3,4,5,6)", {Point(1, 2, kBlack), Point(3, 4, kBlack)}},
        InterpreterCase{"ShortLineMessage", "Line(0,0,5,60)", {Segment(0, 0, 5, 0, kBlack)}},
        InterpreterCase{"PixelThenLine", "PixelLine(1,0,0,010,020,030,040)",
                        {Point(10, 20, kBlack), Segment(10, 20, 20, 30, kBlack)}},
        InterpreterCase{"NoKeywordDrawsNothing", "Hello(1,2,3)", {}},
        InterpreterCase{"EmptyCommand", "", {}},
        // A separator that is missing leaves its field empty (0) and the message empty.
        InterpreterCase{"PrintWithoutFields", "Print", {Text(0, 0, "")}},
        InterpreterCase{"LineWithoutFields", "LineRED", {Segment(0, 0, 0, 0, kRed)}},
        InterpreterCase{"NoCommas", "Print(5", {Text(5, 0, "")}},
        InterpreterCase{"NoSecondComma", "Print(5,6", {Text(5, 6, "")}},
        InterpreterCase{"NoParenthesis", "Print,7,ab)", {Text(0, 7, "ab")}},
        InterpreterCase{"PixelWithoutList", "PixelRED(3", {}},
        // The text behind the second comma keeps 31 characters, less the last: 30.
        InterpreterCase{"LongMessage", "Print(1,2," + k40 + ")", {Text(1, 2, k40.substr(0, 30))}},
        InterpreterCase{"MessageOf31", "Print(1,2," + k40.substr(0, 30) + ")", {Text(1, 2, k40.substr(0, 30))}},
        InterpreterCase{"EndsAtSecondComma", "Print(1,2,", {Text(1, 2, "")}},
        InterpreterCase{"OneCharacterAfterComma", "Print(1,2,)", {Text(1, 2, "")}},
        // A point list shorter than its count: the complete pairs, then the steps stop.
        InterpreterCase{"PointListRunsOut", "PixelRED(5,0,0,1,2)", {Point(1, 2, kRed)}},
        InterpreterCase{"PointListHalfPair", "PixelRED(3,0,0,1,2,3", {Point(1, 2, kRed)}},
        // The pass that runs out has read its x: the line starts there.
        InterpreterCase{"ShortListThenLine", "PixelLine(2,0,0,005,006,007)",
                        {Point(5, 6, kBlack), Segment(7, 6, 7, 7, kBlack)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterpreterState, ColourDoesNotCarryOver) {
    FirmwareRig rig;
    EXPECT_EQ(rig.interpret("PixelRED(1,0,0,1,1)"), std::vector{Point(1, 1, kRed)});
    EXPECT_EQ(rig.interpret("Pixel(1,0,0,2,2)"), std::vector{Point(2, 2, kBlack)});
}

// A field a command leaves out reads 0, also when the command before filled it: the
// handler's field buffers sit at the same place on the stack in every call.
struct StaleField {
    const char* name;
    std::string first, second;
    std::vector<RecordedCall> expected;  // what the second draws
};

class FieldsStartEmpty : public ::testing::TestWithParam<StaleField> {};

TEST_P(FieldsStartEmpty, InEveryCommand) {
    FirmwareRig rig;
    const StaleField& c = GetParam();
    rig.interpret(c.first);
    const auto drawn = rig.interpret(c.second);
    EXPECT_EQ(drawn, c.expected) << c.first << " then " << c.second << "\ndrawn:\n" << describe(drawn);
}

INSTANTIATE_TEST_SUITE_P(
    InterpreterState, FieldsStartEmpty,
    ::testing::Values(StaleField{"Y", "PixelRED(1,0,0,5,9)", "Line(3", {Segment(3, 0, 0, 0, kBlack)}},
                      StaleField{"X", "PixelRED(1,0,0,5,9)", "Line,4", {Segment(0, 4, 0, 0, kBlack)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterpreterState, FieldsAreClearedBetweenCommands) {
    FirmwareRig rig;
    // A longer message first: the next, shorter one must not read its tail as end y.
    EXPECT_EQ(rig.interpret("Print(1,2,12345678)"), std::vector{Text(1, 2, "12345678")});
    EXPECT_EQ(rig.interpret("Line(9,9,1)"), std::vector{Segment(9, 9, 1, 0, kBlack)});
}

}  // namespace
}  // namespace beamdraw::test
