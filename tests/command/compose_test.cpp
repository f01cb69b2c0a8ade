// Composing commands: what a person asks for, run on the real image, must be what the
// host is asked to draw (a seeded corpus of texts, point lists and lines); and each kind
// of request that would draw something else is refused, or with force sent with a warning.
#include "firmware_rig.h"

#include "command/compose.h"

#include <gtest/gtest.h>

#include <random>

namespace beamdraw::command::test {
namespace {

using beamdraw::test::RecordedCall;

// Turns the calls a composed request asks for into the type the rig reports, so that both sides
// compare with == on slot, arguments and text, in the same order. describe() prints either side
// too.
std::vector<RecordedCall> recorded(const std::vector<HostCall>& calls) {
    std::vector<RecordedCall> out;
    for (const HostCall& call : calls) out.push_back({call.slot(), call.args, call.text});
    return out;
}

// What the image draws for all the commands, one handler call each.
std::vector<RecordedCall> drawnBy(beamdraw::test::FirmwareRig& rig, const Composed& composed) {
    // The calls of all the commands are joined into one list in the order sent, because
    // composePoints may spread one request over several commands while the intent is a single
    // sequence. Where one command ends and the next begins therefore plays no part in the
    // comparison.
    std::vector<RecordedCall> drawn;
    for (const std::string& command : composed.commands) {
        // An EXPECT, not an ASSERT: this function returns a value, and a fatal gtest assertion may
        // only stand in a function returning void.
        EXPECT_LE(command.size(), kMaxCommandText);
        const auto calls = rig.interpret(command);
        drawn.insert(drawn.end(), calls.begin(), calls.end());
    }
    return drawn;
}

// A seeded source of requests that stay on the screen, drawn from one generator so that a failing
// request can be reached again by its number. The one refusal its caller accepts is a wrapped text
// that needs more lines than there is room for.
class Request {
public:
    explicit Request(std::uint64_t seed) : random_(seed) {}

    Composed next() {
        switch (below(3)) {
        case 0: {
            // x is 0 to 99 and y is 0 to 56 + 59 = 115. The first line thus fits: y stays under
            // the top row of 120, and at x 99 there is still room for (128 - 99) / 8 = 3
            // characters.
            const std::int64_t x = below(100), y = 8 * below(8) + below(60);
            std::string text;
            // Any printable character but the keywords' capitals, so no keyword can form.
            for (std::size_t n = below(60); n > 0; --n) {
                char c = static_cast<char>(0x20 + below(0x5F));
                // The four action words ClearLCD, Print, Pixel and Line each start with one of
                // these capitals. The comma put in their place also tests that separators inside a
                // message are drawn as text.
                if (c == 'C' || c == 'P' || c == 'L') c = ',';
                text += c;
            }
            // Without force a text with too many lines throws instead of losing its end, so
            // whatever is returned must be drawn whole.
            return composeText(x, y, text, {.force = false, .wrap = true});
        }
        case 1: {
            // One to 40 points, never an empty list. The longer lists do not fit one message and
            // so test the splitting into several commands.
            std::vector<Point> points(1 + below(40));
            for (Point& p : points) p = {static_cast<std::int64_t>(below(128)), static_cast<std::int64_t>(below(128))};
            return composePoints(colour(), points);
        }
        default:
            return composeLine(colour(), {(std::int64_t)below(128), (std::int64_t)below(128)},
                               {(std::int64_t)below(128), (std::int64_t)below(128)});
        }
    }

private:
    // n must be at least 1: the distribution includes both its ends, and n - 1 would wrap round
    // for 0. below(8) gives 0 to 7.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    // Relies on the colours being numbered 0 to 3 without a gap.
    Colour colour() { return static_cast<Colour>(below(4)); }
    std::mt19937_64 random_;
};

TEST(ComposeRoundTrip, TheImageDrawsWhatWasAskedFor) {
    // One rig serves all 3000 requests, so each command runs on whatever state the ones before it
    // left in the device.
    beamdraw::test::FirmwareRig rig;
    Request requests(0xC0FFEE);
    for (int n = 0; n < 3000; ++n) {
        Composed composed;
        try {
            composed = requests.next();
        } catch (const ComposeError& e) {
            // A refusal of another kind fails the test but does not end it. Either way the request
            // is skipped, as there is nothing composed to compare.
            EXPECT_EQ(e.kind(), ComposeError::Kind::OffScreen) << e.what();  // a wrapped text too tall
            continue;
        }
        EXPECT_TRUE(composed.warnings.empty());
        const auto drawn = drawnBy(rig, composed);
        // Stops at the first request that differs. The message is built only on failure, and
        // commands.front() needs at least one command.
        ASSERT_EQ(drawn, recorded(composed.intent))
            << "request " << n << ", first command " << composed.commands.front() << "\nimage:\n"
            << beamdraw::test::describe(drawn) << "intent:\n" << beamdraw::test::describe(recorded(composed.intent));
    }
}

TEST(Compose, CommandsAreShortAndReadByPosition) {
    EXPECT_EQ(composeClear().commands, std::vector<std::string>{"ClearLCD"});
    EXPECT_EQ(composeText(10, 20, "Hello").commands, std::vector<std::string>{"Print(10,20,Hello)"});
    // The third number is padded to three digits, 5 to 005, while the others stay as short as they
    // are. In the Black line below, 127 has three digits already, and Black adds no colour word.
    EXPECT_EQ(composeLine(Colour::Red, {10, 20}, {5, 50}).commands, std::vector<std::string>{"LineRED(10,20,005,50)"});
    EXPECT_EQ(composeLine(Colour::Black, {0, 0}, {127, 127}).commands, std::vector<std::string>{"Line(0,0,127,127)"});
    const std::vector<Point> seven{{1, 2}, {3, 4}, {10, 20}, {30, 40}, {100, 110}, {120, 127}, {0, 0}};
    // The first field is the number of points, two fields stay empty, and the pairs follow. The
    // first five pairs take 27 characters; ",120,127" would make 35, so the last two points go
    // into a second command with its own count.
    EXPECT_EQ(composePoints(Colour::Blue, seven).commands,
              (std::vector<std::string>{"PixelBLUE(5,,,1,2,3,4,10,20,30,40,100,110)", "PixelBLUE(2,,,120,127,0,0)"}))
        << "a message holds 30 characters at most";
}

TEST(Compose, WrapsTextOverTheFontsLinesDownTheScreen) {
    // At x 64 a line holds (128 - 64) / 8 = 8 characters: "one two" takes 7, and neither "one two
    // three" nor "three four" fits. The blank at a break is dropped, and each line stands 8 rows
    // lower: 100, 92, 84.
    const Composed wrapped = composeText(64, 100, "one two three four", {.wrap = true});
    EXPECT_EQ(wrapped.commands,
              (std::vector<std::string>{"Print(64,100,one two)", "Print(64,92,three)", "Print(64,84,four)"}));
    // One character a line at x 120, and no line below y 0: refused, or forced, only the first.
    EXPECT_THROW(composeText(120, 0, "abcdefghij", {.wrap = true}), ComposeError);
    EXPECT_EQ(composeText(120, 0, "abcdefghij", {.force = true, .wrap = true}).commands,
              std::vector<std::string>{"Print(120,0,a)"});
}

struct Refusal {
    const char* name;
    // Takes the options as an argument so that the test can make the very same request twice,
    // first without force and then with it.
    std::function<Composed(const ComposeOptions&)> compose;
    ComposeError::Kind kind;
    const char* says;
};

// gtest finds this by argument-dependent lookup and prints the case's name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, UnlessForced) {
    const Refusal& r = GetParam();
    try {
        // Default options mean no force. If nothing is thrown, FAIL leaves the test at once and
        // the forced half is not run.
        r.compose({});
        FAIL() << "composed";
    } catch (const ComposeError& e) {
        EXPECT_EQ(e.kind(), r.kind);
        EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
    }
    // Force must still give a command, so a new case needs something left to send, and it must
    // give at least one warning.
    const Composed forced = r.compose({.force = true});
    EXPECT_FALSE(forced.commands.empty());
    EXPECT_FALSE(forced.warnings.empty());
}

using Kind = ComposeError::Kind;
// Keywords are found inside longer words, as in "Lines". The NUL text is given its length 3, or it
// would end at "a". Columns count characters from 1, so U+20AC behind "5 " is at column 3 though
// it takes three bytes. WrapBelowTheBottom sets wrap itself and passes on only force: at x 64 "one
// two" stands at y 4, and "three" would need y -4. The names become parts of test names, so they
// must be unique and hold no blanks or dashes.
INSTANTIATE_TEST_SUITE_P(
    Requests, Refused,
    ::testing::Values(
        Refusal{"XBeyondTheScreen", [](auto& o) { return composeText(128, 0, "a", o); }, Kind::CoordinateOutOfRange,
                "x 128 is off the screen"},
        Refusal{"NegativeY", [](auto& o) { return composeLine(Colour::Red, {0, -1}, {1, 1}, o); },
                Kind::CoordinateOutOfRange, "y1 -1"},
        Refusal{"PointBeyond", [](auto& o) { std::vector<Point> p{{5, 300}}; return composePoints(Colour::Black, p, o); },
                Kind::CoordinateOutOfRange, "y 300"},
        Refusal{"LineInText", [](auto& o) { return composeText(5, 5, "Lines", o); }, Kind::KeywordInMessage,
                "'Line'"},
        Refusal{"PixelInText", [](auto& o) { return composeText(5, 5, "Pixels", o); }, Kind::KeywordInMessage,
                "'Pixel'"},
        Refusal{"ClearInText", [](auto& o) { return composeText(5, 5, "ClearLCD", o); }, Kind::KeywordInMessage,
                "clear the screen"},
        Refusal{"NulInText", [](auto& o) { return composeText(5, 5, std::string("a\0b", 3), o); },
                Kind::NulInMessage, "NUL"},
        Refusal{"PastTheRightEdge", [](auto& o) { return composeText(100, 5, "abcdefgh", o); }, Kind::OffScreen,
                "--wrap"},
        Refusal{"AboveTheTop", [](auto& o) { return composeText(0, 125, "a", o); }, Kind::OffScreen, "top"},
        // One past the last row and column an 8 x 8 cell fits (see TheLastRowAndColumnThatFit).
        Refusal{"OneRowAboveTheTopRow", [](auto& o) { return composeText(0, 121, "a", o); }, Kind::OffScreen,
                "y 121 leaves the top of the screen"},
        Refusal{"OneColumnPastTheRightEdge", [](auto& o) { return composeText(113, 0, "ab", o); }, Kind::OffScreen,
                "2 characters at x 113 run past the right edge (1 fit)"},
        Refusal{"CharacterTheFontCannotShow", [](auto& o) { return composeText(0, 0, "5 \xE2\x82\xAC", o); },
                Kind::Unshowable, "(U+20AC) at column 3"},
        Refusal{"WrapBelowTheBottom", [](auto& o) { return composeText(64, 4, "one two three", {.force = o.force, .wrap = true}); },
                Kind::OffScreen, "lines"}),
    [](const auto& info) { return std::string(info.param.name); });

// The cell is 8 x 8 with its lower-left corner at (x, y): the top row it may start on is
// 120 (rows 120..127) and a text of n characters may start at most at x 128 - 8n.
TEST(Compose, TheLastRowAndColumnThatFit) {
    EXPECT_EQ(composeText(0, 120, "a").commands, std::vector<std::string>{"Print(0,120,a)"});
    EXPECT_EQ(composeText(120, 0, "a").commands, std::vector<std::string>{"Print(120,0,a)"});
    EXPECT_EQ(composeText(112, 0, "ab").commands, std::vector<std::string>{"Print(112,0,ab)"});
    // 15 characters take 120 columns: from x 8 they end exactly at 128, from x 9 they would need
    // 129.
    EXPECT_EQ(composeText(8, 0, std::string(15, 'a')).commands.size(), 1u);
    EXPECT_THROW(composeText(9, 0, std::string(15, 'a')), ComposeError);
}

// With force, what is left out is said, never cut silently: a text far longer than a line,
// and lines below the bottom.
TEST(Compose, ForceSaysWhatItLeavesOut) {
    const auto says = [](const Composed& composed, const std::string& part) {
        for (const std::string& w : composed.warnings)
            if (w.find(part) != std::string::npos) return true;
        return false;
    };
    const Composed long_ = composeText(0, 0, std::string(100'000, 'a'), {.force = true});
    // Only 16 characters fit on the screen at x 0, but the command carries the full 30 a message
    // holds. The next piece would start at x 30 x 8 = 240, so the count left out is 100000 - 30 =
    // 99970, not 100000 - 16.
    EXPECT_EQ(long_.commands, std::vector<std::string>{"Print(0,0," + std::string(30, 'a') + ")"});
    EXPECT_TRUE(says(long_, "99970 of the text's 100000 characters would start beyond the right edge and are left out"));
    const Composed twoPieces = composeText(0, 0, std::string(31, 'a'), {.force = true});
    EXPECT_EQ(twoPieces.commands.size(), 1u) << "the second piece would start at x 240";
    EXPECT_TRUE(says(twoPieces, "1 of the text's 31 characters"));
    // One character fits a line at x 120, which makes ten lines; the first is already at y 0, so
    // nine are left out.
    const Composed wrapped = composeText(120, 0, "abcdefghij", {.force = true, .wrap = true});
    EXPECT_TRUE(says(wrapped, "the other 9 lines (9 characters) are left out"));
    const Composed fits = composeText(0, 0, std::string(16, 'a'), {.force = true});
    // 16 x 8 = 128 reaches the edge exactly. Force by itself brings no warning; only something
    // lost or changed does.
    EXPECT_TRUE(fits.warnings.empty()) << "16 characters fit at x 0";
    const Composed replaced = composeText(0, 0, "5 \xE2\x82\xAC", {.force = true});
    EXPECT_EQ(replaced.commands, std::vector<std::string>{"Print(0,0,5 ?)"});
    EXPECT_TRUE(says(replaced, "1 character the device's font cannot show is sent as '?'"));
}

TEST(Compose, ForceSendsWhatTheDeviceWillDoAndSaysSo) {
    const Composed wrapped = composeText(200, 5, "x", {.force = true});
    // 200 - 128 = 72: the command carries the column the device would end up with, not the number
    // asked for.
    EXPECT_EQ(wrapped.commands, std::vector<std::string>{"Print(72,5,x)"}) << "x 200 is read as 72";
    const Composed keyword = composeText(5, 5, "Lines", {.force = true});
    EXPECT_EQ(keyword.commands, std::vector<std::string>{"Print(5,5,Lines)"});
    bool warnsOfTheLine = false;
    // The warning may be any one of several, so all are searched and neither their number nor
    // their order is fixed here.
    for (const std::string& w : keyword.warnings) warnsOfTheLine |= w.find("draw a line") != std::string::npos;
    EXPECT_TRUE(warnsOfTheLine);
}

}  // namespace
}  // namespace beamdraw::command::test
