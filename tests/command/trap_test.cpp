// The traps the check warns about: each case a command and the traps it must, and must
// not, be told of. The host calls themselves are held against the image by the
// differential test; this is about the words a person reads beside them.
#include "command/interpreter_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace beamdraw::command {
namespace {

struct TrapCase {
    const char* command;
    std::vector<Trap> present;
    std::vector<Trap> absent;
};

TEST(Traps, NamedWhereTheDeviceSurprisesAndOnlyThere) {
    const std::vector<TrapCase> cases{
        // A short field ends at its first non-digit: "40,6" reads 40, no wrap, no cut.
        {"Print(40,60,x)", {}, {Trap::FieldWraps}},
        {"Print(5,60,x)", {}, {Trap::FieldWraps}},
        {"Print( 12,5,x)", {}, {Trap::FieldWraps}},
        // Four digits are cut to three, and larger values wrap.
        {"Print(1234,5,x)", {Trap::FieldWraps}, {}},
        {"Print(0012,5,x)", {Trap::FieldWraps}, {}},
        {"Print(200,20,x)", {Trap::FieldWraps}, {}},
        {"Print(-1,5,x)", {Trap::FieldWraps}, {}},
        {"Print(5,5,Lines)", {Trap::KeywordInMessage, Trap::SeveralActions, Trap::LineEndXNotThreeChars}, {}},
        {"Print(5,5,Outline)", {}, {Trap::KeywordInMessage}},
        {"PixelREDBLUE(1,0,0,5,9)", {Trap::SeveralColours}, {Trap::PointListShort}},
        {"Pixelred(1,0,0,5,9)", {Trap::ColourInOtherCase}, {}},
        {"LineGREEN(10,20,100,005)", {}, {Trap::LineEndXNotThreeChars, Trap::LineEndYMissing, Trap::FieldWraps}},
    };
    for (const TrapCase& c : cases) {
        const Prediction p = predict(c.command);
        for (const Trap trap : c.present) EXPECT_TRUE(p.has(trap)) << c.command << ": " << trapName(trap);
        for (const Trap trap : c.absent) EXPECT_FALSE(p.has(trap)) << c.command << ": " << trapName(trap);
    }
}

}  // namespace
}  // namespace beamdraw::command
