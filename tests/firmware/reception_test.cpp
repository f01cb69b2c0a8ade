// Reception of commands: the handler's receive loop, its wait bound, partial and
// overlong commands, and the button check that ends every call.
#include "emu/fast_forward/poll_fast_forward.h"

#include <gtest/gtest.h>

#include "firmware_rig.h"

namespace beamdraw::test {
namespace {

constexpr std::uint32_t kWaitPolls = 800001;  // polls a wait for one byte may take

TEST(Reception, IdleCallPollsOnceThenReadsTheButton) {
    FirmwareRig rig;
    rig.resetCounts();
    EXPECT_EQ(rig.handler(), kMenuContinue);
    // With nothing received the call gives up after its entry test; the long wait for a next byte
    // starts once a first one has come.
    EXPECT_EQ(rig.statusReads(), 1u);
    EXPECT_EQ(rig.host.calls(), std::vector{Slot(128)});
    EXPECT_EQ(rig.gNext(), 0u);
}

TEST(Reception, WholeCommandInOneCall) {
    FirmwareRig rig;
    rig.send("LineRED(10,20,100,050)");
    EXPECT_EQ(rig.handler(), kMenuContinue);
    // Drawn within the call, before its button check.
    EXPECT_EQ(rig.host.calls(), (std::vector{Segment(10, 20, 100, 50, 0x00F8), Slot(128)}));
    EXPECT_EQ(rig.gNext(), 0u);
    // 22 characters and the NUL, which is stored too. The text stays in the buffer after it is
    // drawn; going back to index 0 is what ends the command.
    EXPECT_EQ(rig.gCommand(0, 23), std::string("LineRED(10,20,100,050)") + '\0');
}

TEST(Reception, NulAloneIsAnEmptyCommand) {
    FirmwareRig rig;
    rig.send("");
    EXPECT_EQ(rig.handler(), kMenuContinue);
    EXPECT_EQ(rig.host.calls(), std::vector{Slot(128)});
    EXPECT_EQ(rig.gNext(), 0u);
    EXPECT_EQ(rig.rxPending(), 0u);
}

// A gap before the second byte of a command, in polls that find the receiver empty.
struct GapCase {
    std::uint32_t empty_polls;
    // Whether the call that took the first byte also gets the rest. With 800000 empty polls the
    // 800001st, the last of the wait, finds the byte; one more empty poll and the wait is over.
    bool same_call;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.empty_polls << " empty polls"; }

class WaitBound : public ::testing::TestWithParam<GapCase> {};

TEST_P(WaitBound, ByteFoundByTheLastPollOfAWaitIsTaken) {
    const auto [gap, same_call] = GetParam();
    FirmwareRig rig;
    rig.feed({{0, 'P'}});
    rig.send("rint(1,2,ab)", gap);
    rig.resetCounts();

    rig.handler();
    if (same_call) {
        EXPECT_EQ(rig.host.effects(), std::vector{Text(1, 2, "ab")});
        EXPECT_EQ(rig.gNext(), 0u);
        return;
    }
    // The entry test, the poll that finds 'P', then a whole wait that finds nothing, nearly
    // all of it accounted at once by the poll fast-forward, to the exact poll.
    EXPECT_EQ(rig.statusReads(), 2u + kWaitPolls);
    // The fast-forward must have accounted for nearly the whole wait; without this check a run
    // that emulated each poll would pass too, only slowly.
    EXPECT_GT(rig.machine().pollFastForward()->stats().passes, kWaitPolls - 10);
    EXPECT_TRUE(rig.host.effects().empty());
    EXPECT_EQ(rig.gNext(), 1u);
    EXPECT_EQ(rig.gCommand(0, 1), "P");

    rig.handler();  // the rest arrives: appended and interpreted once
    EXPECT_EQ(rig.host.effects(), std::vector{Text(1, 2, "ab")});
    EXPECT_EQ(rig.gNext(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Gaps, WaitBound,
                         ::testing::Values(GapCase{0, true}, GapCase{kWaitPolls - 1, true},
                                           GapCase{kWaitPolls, false}));

TEST(Reception, PartialCommandIsCompletedByLaterCalls) {
    FirmwareRig rig;
    rig.send("Prin", 0, false);
    // Gaps count polls, not time: the first call's wait uses up exactly this gap, so the next
    // call's entry test already finds 't'. The index then goes from 4 to 4 + 6 = 10, and nothing
    // is drawn until the NUL.
    rig.send("t(3,4,", kWaitPolls, false);
    rig.send("xyz)", kWaitPolls);
    rig.handler();
    EXPECT_EQ(rig.gNext(), 4u);
    rig.handler();
    EXPECT_EQ(rig.gNext(), 10u);
    EXPECT_TRUE(rig.host.effects().empty());
    rig.handler();
    EXPECT_EQ(rig.host.effects(), std::vector{Text(3, 4, "xyz")});
    EXPECT_EQ(rig.gNext(), 0u);
}

TEST(Reception, ShorterCommandAfterALongerOne) {
    FirmwareRig rig;
    rig.send("Print(1,2,abcdef)");
    rig.send("Print(3,4,x)");
    rig.handler();
    rig.handler();
    EXPECT_EQ(rig.host.effects(), (std::vector{Text(1, 2, "abcdef"), Text(3, 4, "x")}));
    // The longer command's tail stays behind the new NUL.
    EXPECT_EQ(rig.gCommand(0, 18), std::string("Print(3,4,x)") + '\0' + "def)" + '\0');
}

// The buffer holds 1100 bytes, the last kept for the NUL. Bytes past 1099 are still taken from the
// receiver but dropped up to the NUL, so "lost" is not drawn and the next command starts clean.
TEST(Reception, OverlongCommandKeepsItsFirst1099Bytes) {
    FirmwareRig rig;
    // 8 + 1091 = 1099. The filler holds no keyword, so the one fill is all the kept part can draw.
    std::string kept = "ClearLCD" + std::string(1091, 'a');  // 1099 bytes
    rig.send(kept + "Print(1,2,lost)");
    rig.send("Print(5,6,next)");

    rig.handler();
    EXPECT_EQ(rig.host.effects(), std::vector{Fill(0, 0, 128, 128, 0xFFFF)});
    EXPECT_EQ(rig.gNext(), 0u);
    EXPECT_EQ(rig.gCommand(0, 1100), kept + '\0');

    // Empties the host's record, so that the check below sees the second command's calls alone.
    rig.host.clear();
    rig.handler();
    EXPECT_EQ(rig.host.effects(), std::vector{Text(5, 6, "next")});
}

// A full buffer must stay full across calls: the index stops at 1099, "tail" is dropped in the
// second call, and the NUL that comes in the third still lands at index 1099, behind the last 'x'.
TEST(Reception, OverlongCommandCutByAGap) {
    FirmwareRig rig;
    rig.send(std::string(1500, 'x'), 0, false);
    rig.send("tail", kWaitPolls, false);
    rig.send("", kWaitPolls);
    rig.handler();
    EXPECT_EQ(rig.gNext(), 1099u);
    rig.handler();
    EXPECT_EQ(rig.gNext(), 1099u);
    rig.handler();
    EXPECT_EQ(rig.gNext(), 0u);
    EXPECT_EQ(rig.gCommand(1097, 3), std::string("xx") + '\0');
}

// The button is read once per call, after the command is drawn, so a push doesn't cost the command
// that came with it.
TEST(Button, PushWhileACommandArrivesIsSeenAfterItIsDrawn) {
    FirmwareRig rig;
    rig.host.button_answers = {1};
    rig.send("Print(1,1,go)");
    EXPECT_EQ(rig.handler(), kMenuLeave);
    const auto& calls = rig.host.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], Text(1, 1, "go"));
    EXPECT_EQ(calls[1], Slot(128));
}

struct ButtonCase {
    std::uint32_t answer;
    bool pushed;
};

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << "answer 0x" << std::hex << c.answer; }

class ButtonResult : public ::testing::TestWithParam<ButtonCase> {};

// The result is judged by its low byte, which must equal 1: 0xFFFFFF01 and 0x101 count as pushed,
// while 0x100 (low byte 0) and 0xFF don't. A test for non-zero, or of the whole word, would fail
// some of these cases.
TEST_P(ButtonResult, OnlyALowByteOfOneCountsAsPushed) {
    FirmwareRig rig;
    rig.host.button_answers = {GetParam().answer};
    EXPECT_EQ(rig.handler(), GetParam().pushed ? kMenuLeave : kMenuContinue);
}

INSTANTIATE_TEST_SUITE_P(Answers, ButtonResult,
                         ::testing::Values(ButtonCase{1, true}, ButtonCase{0xFFFFFF01, true}, ButtonCase{0x101, true},
                                           ButtonCase{0, false}, ButtonCase{2, false}, ButtonCase{3, false},
                                           ButtonCase{4, false}, ButtonCase{0xFF, false}, ButtonCase{0x100, false}));

TEST(Leave, SequenceTurnsTheLampsOffAndKeepsAPartialCommand) {
    FirmwareRig rig;
    rig.send("Prin", 0, false);
    rig.handler();
    rig.host.clear();
    // The first call read the button with no answers queued, which doesn't advance the host's
    // position, so this answer goes to the next read.
    rig.host.button_answers = {1};

    EXPECT_EQ(rig.handler(), kMenuLeave);
    // Order and arguments both count, and the button read comes first, since its answer starts the
    // rest. The partial command is neither drawn nor dropped on the way out.
    const std::vector expected{Slot(128),         Slot(131),    Slot(129, {1}), Slot(96, {0, 0}), Slot(96, {1, 0}),
                               Slot(76, {1}),     Slot(164),    Slot(32),       Slot(33),         Slot(6, {1})};
    EXPECT_EQ(rig.host.calls(), expected) << describe(rig.host.calls());
    EXPECT_EQ(rig.gNext(), 4u);
    EXPECT_EQ(rig.gCommand(0, 4), "Prin");
}

}  // namespace
}  // namespace beamdraw::test
