// The framing every packet goes through: checksums, the decoder on whole, split, corrupt
// and over-long input, run-length encoding both ways, and binary escapes.
#include "gdb/packet_codec.h"

#include <gtest/gtest.h>

namespace beamdraw::gdb {
namespace {

using Kind = PacketEvent::Kind;

// Checks the packet codec by comparing its results with tables of expected text. For the decoder,
// the events are flattened into one short string, so a single comparison covers their kind, order
// and payload. Run-length cases are encoded and decoded back from the same row, and escapes are
// undone after being made. Input that cannot be decoded has to come back as nullopt rather than as
// a partial result.
std::string describe(const std::vector<PacketEvent>& events) {
    std::string text;
    for (const PacketEvent& e : events) {
        switch (e.kind) {
        case Kind::Packet: text += "P(" + e.payload + ")"; break;
        case Kind::BadChecksum: text += "BAD"; break;
        case Kind::Overlong: text += "LONG"; break;
        case Kind::Ack: text += "+"; break;
        case Kind::Nak: text += "-"; break;
        case Kind::Interrupt: text += "^C"; break;
        }
    }
    return text;
}

// The events are written in the notation of describe(), so "P(g)P(?)" means two packets and an
// empty string means no event at all.
struct DecodeCase {
    const char* name;
    std::string input;
    std::string events;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesTheEventsInOrder) {
    const DecodeCase& c = GetParam();
    // Whole, and byte by byte: the result must not depend on how the bytes arrive.
    PacketDecoder whole(16), bytewise(16);
    std::vector<PacketEvent> a, b;
    whole.feed(c.input, a);
    // Feeding single characters forces the decoder to carry its state over every boundary,
    // including the one between the two checksum digits.
    for (const char ch : c.input) bytewise.feed(std::string_view(&ch, 1), b);
    EXPECT_EQ(describe(a), c.events);
    EXPECT_EQ(describe(b), c.events);
}

// The over-long rows pin an order of checks: 17 times 0x61 is 0x671, so #71 is a valid sum and
// gives LONG, while #00 gives BAD although the packet is too long as well.
INSTANTIATE_TEST_SUITE_P(
    Framing, Decoding,
    ::testing::Values(
        DecodeCase{"Plain", "$g#67", "P(g)"},
        DecodeCase{"UpperCaseChecksum", "$qC#B4", "P(qC)"},
        DecodeCase{"AcksNaksAndInterrupt", std::string("+-\x03", 3), "+-^C"},
        DecodeCase{"TwoPacketsBackToBack", "$g#67$?#3f", "P(g)P(?)"},
        DecodeCase{"WrongChecksum", "$g#68", "BAD"},
        DecodeCase{"ChecksumNotHex", "$g#zz", "BAD"},
        DecodeCase{"NoiseBetweenPacketsIsDropped", "xyz$g#67\r\n", "P(g)"},
        DecodeCase{"RestartInsidePacket", "$m0,$g#67", "P(g)"},
        DecodeCase{"EmptyPacket", "$#00", "P()"},
        // A client's '*' is data: run-length encoding goes from the stub to the client only.
        DecodeCase{"StarIsData", "$0* #7a", "P(0* )"},
        DecodeCase{"LoneStarIsData", "$*#2a", "P(*)"},
        // 17 bytes over a limit of 16: counted through to the checksum, never kept.
        DecodeCase{"Overlong", "$aaaaaaaaaaaaaaaaa#71", "LONG"},
        DecodeCase{"OverlongWithBadChecksum", "$aaaaaaaaaaaaaaaaa#00", "BAD"},
        DecodeCase{"AtTheLimit", "$aaaaaaaaaaaaaaaa#10", "P(aaaaaaaaaaaaaaaa)"},
        DecodeCase{"UnfinishedWaits", "$g#6", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Checksum, IsTheByteSumModulo256) {
    EXPECT_EQ(checksum(""), 0);
    EXPECT_EQ(checksum("g"), 0x67);
    // Three times 0xFF is 0x2FD, of which the low byte 0xFD remains.
    EXPECT_EQ(checksum(std::string(3, '\xFF')), 0xFD);
    EXPECT_EQ(framePacket("OK"), "$OK#9a");
}

struct RunLengthCase {
    const char* name;
    std::string plain;
    std::string encoded;
};

class RunLength : public ::testing::TestWithParam<RunLengthCase> {};

TEST_P(RunLength, EncodesAndDecodesBack) {
    const RunLengthCase& c = GetParam();
    EXPECT_EQ(runLengthEncode(c.plain), c.encoded);
    EXPECT_EQ(runLengthDecode(c.encoded), c.plain);
}

// The character after '*' is the number of repeats plus 29, so three repeats give a space and 97
// give '~', the highest count. Six and seven repeats would give '#' and '$', which belong to the
// framing; the encoder then stops at five ('"') and writes the rest out. A run of 102 is 98 as
// "f*~" and the last four as "f* ".
INSTANTIATE_TEST_SUITE_P(
    Replies, RunLength,
    ::testing::Values(
        RunLengthCase{"ShortRunsStay", "000", "000"},
        RunLengthCase{"FourBecomeOnePlusThree", "0000", "0* "},
        RunLengthCase{"SixRepeatsWouldBeHash", std::string(7, 'a'), "a*\"a"},
        RunLengthCase{"SevenRepeatsWouldBeDollar", std::string(8, 'a'), "a*\"aa"},
        RunLengthCase{"EightRepeats", std::string(9, 'a'), "a*%"},
        RunLengthCase{"LongestRun", std::string(98, 'f'), "f*~"},
        RunLengthCase{"LongerRunsSplit", std::string(102, 'f'), "f*~f* "},
        RunLengthCase{"ProtocolCharactersStay", "}}}}####", "}}}}####"},
        RunLengthCase{"Mixed", "T05aaaa;", "T05a* ;"}),
    [](const auto& info) { return std::string(info.param.name); });

// The three inputs lack, in turn, a character to repeat, a count, and a count in range: 0x7f lies
// just above '~'.
TEST(RunLength, RefusesACountWithNothingToRepeat) {
    EXPECT_EQ(runLengthDecode("*!"), std::nullopt);
    EXPECT_EQ(runLengthDecode("a*"), std::nullopt);
    EXPECT_EQ(runLengthDecode("a*\x7f"), std::nullopt);
}

TEST(BinaryEscapes, EscapeTheFourProtocolCharactersAndUndo) {
    const std::vector<std::uint8_t> bytes{'$', '#', '}', '*', 0x00, 0xFF, 'a'};
    const std::string escaped = escapeBinary(bytes);
    // Each escaped byte becomes '}' and the byte XOR 0x20, so '$' (0x24) turns into 0x04. The
    // explicit length 11 keeps the zero byte, and the literal is split before "a" because the \xff
    // escape would otherwise take it as another hex digit.
    EXPECT_EQ(escaped, std::string("}\x04}\x03}]}\x0a\x00\xff" "a", 11));
    EXPECT_EQ(unescapeBinary(escaped), bytes);
    // A '}' at the very end has no byte left to restore.
    EXPECT_EQ(unescapeBinary("ab}"), std::nullopt);
}

// The bytes of 0x08006011 go out lowest first, as 11 60 00 08. parseHexNumber instead reads digits
// in their written order, and the 17 digits of the last case would not fit 64 bits.
TEST(Hex, WordsAreLittleEndianAndBadDigitsAreRefused) {
    EXPECT_EQ(wordToHex(0x08006011), "11600008");
    EXPECT_EQ(wordFromHex("11600008"), 0x08006011u);
    EXPECT_EQ(wordFromHex("1160000"), std::nullopt);
    EXPECT_EQ(fromHex("0g"), std::nullopt);
    EXPECT_EQ(fromHex("abc"), std::nullopt);
    EXPECT_EQ(parseHexNumber("20000000"), 0x20000000u);
    EXPECT_EQ(parseHexNumber(""), std::nullopt);
    EXPECT_EQ(parseHexNumber("1,2"), std::nullopt);
    EXPECT_EQ(parseHexNumber("11112222333344445"), std::nullopt);
}

}  // namespace
}  // namespace beamdraw::gdb
