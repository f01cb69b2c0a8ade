// A seeded random stream of commands, well-formed, malformed and overlong, with random
// gaps: the image must never fault, and everything it draws must be something a
// command can ask for.
#include <gtest/gtest.h>

#include <random>

#include "firmware_rig.h"

namespace beamdraw::test {
namespace {

constexpr std::uint32_t kWaitPolls = 800001;

class CommandGenerator {
public:
    explicit CommandGenerator(std::uint32_t seed) : rng_(seed) {}

    std::string next() {
        static const std::vector<std::string> kWords{"ClearLCD", "Print", "Pixel", "Line", "RED", "GREEN", "BLUE",
                                                     "(", ",", ")", "-", " ", "1", "42", "127", "200", "999"};
        std::string out;
        const int pieces = pick(0, 3) == 0 ? pick(0, 400) : pick(0, 14);
        for (int i = 0; i < pieces; ++i) {
            if (pick(0, 3) == 0)
                out += static_cast<char>(pick(1, 255));  // any byte but NUL
            else
                out += kWords[pick(0, static_cast<int>(kWords.size()) - 1)];
        }
        if (pick(0, 40) == 0) out += std::string(static_cast<std::size_t>(pick(1000, 1300)), ',');
        return out;
    }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
    std::mt19937 rng_;
};

void ExpectPlausible(const RecordedCall& c) {
    const auto& a = c.args;
    switch (c.slot) {
    case 70:
        EXPECT_EQ(c, Fill(0, 0, 128, 128, 0xFFFF));
        break;
    case 39:
        EXPECT_LT(a[0], 128u);
        EXPECT_LT(a[1], 128u);
        EXPECT_LE(c.text.size(), 30u);
        EXPECT_EQ(a[3], c.text.size() + 1);
        break;
    case 66:
    case 47:
        for (std::size_t i = 0; i + 1 < a.size(); ++i) EXPECT_LT(a[i], 128u) << describe(c);
        EXPECT_TRUE(a.back() == 0 || a.back() == 0x00F8 || a.back() == 0xE007 || a.back() == 0x1F00) << describe(c);
        break;
    case 128:
        break;
    default:
        ADD_FAILURE() << "unexpected host call " << describe(c);
    }
}

TEST(RandomStream, NoFaultAndOnlyPlausibleDrawing) {
    FirmwareRig rig;
    CommandGenerator gen(20261222);
    for (int command = 0; command < 300; ++command) {
        const std::string text = gen.next();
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
        ASSERT_NO_THROW(rig.handler());
        ASSERT_LT(rig.gNext(), 1100u);
    }
    EXPECT_EQ(rig.rxPending(), 0u);
    for (const auto& c : rig.host.calls()) ExpectPlausible(c);
}

}  // namespace
}  // namespace beamdraw::test
