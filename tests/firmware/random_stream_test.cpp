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
    // Every call in one run of the CPU, as TaveloOS makes them, until the stream is taken.
    std::string problem;
    ASSERT_NO_THROW(rig.handlerCalls(20000, [&](std::uint32_t result) {
        problem = implausibleHandlerCall(result, rig.gNext());
        return problem.empty() && rig.rxPending() > 0;
    }));
    ASSERT_EQ(problem, "");
    EXPECT_EQ(rig.rxPending(), 0u);
    for (const auto& c : rig.host.calls()) EXPECT_EQ(implausibleCall(c), "");
}

}  // namespace
}  // namespace beamdraw::test
