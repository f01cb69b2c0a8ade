// A seeded random stream of commands, well-formed, malformed and overlong, with random
// gaps: the image must never fault, and everything it draws must be something a
// command can ask for.
#include <gtest/gtest.h>

#include "command_stream.h"
#include "firmware_rig.h"
#include "stream_check.h"

namespace beamdraw::test {
namespace {

constexpr std::uint32_t kWaitPolls = 800001;

TEST(RandomStream, NoFaultAndOnlyPlausibleDrawing) {
    FirmwareRig rig;
    CommandStream gen(20261222);
    CommandStream::Kind kind;
    for (int command = 0; command < 300; ++command) {
        const std::string text = gen.next(kind);
        const bool with_nul = gen.pick(0, 10) != 0;
        const auto gap = static_cast<std::uint32_t>(gen.pick(0, 5));
        if (text.size() > 1 && gen.pick(0, 30) == 0) {
            // A pause long enough to end the receive loop, inside the command.
            const auto cut = static_cast<std::size_t>(gen.pick(1, static_cast<int>(text.size()) - 1));
            rig.send(text.substr(0, cut), gap, false);
            rig.send(text.substr(cut), kWaitPolls, with_nul);
        } else {
            rig.send(text, gap, with_nul);
        }
    }
    for (int call = 0; call < 20000 && rig.rxPending() > 0; ++call) {
        std::uint32_t result = 0;
        ASSERT_NO_THROW(result = rig.handler());
        ASSERT_EQ(implausibleHandlerCall(result, rig.gNext()), "");
    }
    EXPECT_EQ(rig.rxPending(), 0u);
    for (const auto& c : rig.host.calls()) EXPECT_EQ(implausibleCall(c), "");
}

}  // namespace
}  // namespace beamdraw::test
