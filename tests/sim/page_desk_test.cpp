// The page's command box speaks the command library's rule for texts: what the device's
// font shows goes out as its bytes, the rest is refused with the rule's reason (the page
// shows it), the same as from the sender's command line or a script.
#include "page_desk.h"

#include <gtest/gtest.h>

namespace beamdraw::sim::test {
namespace {

TEST(PageDesk, TypedTextFollowsTheRuleForTexts) {
    const PageDesk desk{command::PaceSettings{}};
    EXPECT_EQ(desk.deviceText("Print(1,1,caf\xC3\xA9)"), "Print(1,1,caf\xE9)");
    const struct {
        const char* typed;
        const char* says;
    } refused[] = {{"Print(1,1,\xE2\x82\xAC)", "(U+20AC) at column 11"},
                   {"Print(1,1,\x1B[2J)", "the control character U+001B (escape) at column 11"},
                   {"Print(1,1,\xE9)", "byte 0xE9 at column 11, which is not UTF-8"}};
    for (const auto& c : refused) {
        try {
            desk.deviceText(c.typed);
            ADD_FAILURE() << c.typed << " accepted";
        } catch (const web::BadCommand& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace beamdraw::sim::test
