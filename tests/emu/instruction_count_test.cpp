// Instruction counting on a real run, and the virtual clock it drives.
#include "fixture.h"

#include "emu/link/poll_paced_source.h"

#include <gtest/gtest.h>

namespace beamdraw::emu::test {
namespace {

TEST(InstructionCount, APollLoopRunCountsSixInstructionsPerEmptyPoll) {
    // Each count comes from a fresh machine whose only byte arrives after the given number of
    // empty polls. Subtracting the count for no gap cancels the cost of entering, taking the byte
    // and returning, which leaves only the empty polls: 1000 of them at 6 instructions make 6000.
    auto countFor = [](std::uint64_t gap) {
        FixtureMachine f;
        f.machine.usart1().write(Usart::CR1, 2, Usart::UE | Usart::RE);
        f.machine.usart1().connect(std::make_shared<PollPacedSource>(
            std::initializer_list<PollPacedSource::Arrival>{{gap, 'A'}}));
        EXPECT_EQ(f.run("poll_receiver"), 'A');
        EXPECT_EQ(f.machine.lastCallInstructions(), f.machine.instructions());
        return f.machine.lastCallInstructions();
    };
    const std::uint64_t none = countFor(0);
    EXPECT_EQ(countFor(1000) - none, 6000u);
    EXPECT_EQ(countFor(1) - none, 6u);
}

TEST(VirtualClock, InstructionsRunAtTheSystemClockPlusHostTime) {
    FixtureMachine f;
    VirtualClock& clock = f.machine.clock();
    EXPECT_EQ(clock.now(), 0u);
    f.run("fixture_init");  // two instructions at 8 MHz: 125 ns each
    EXPECT_EQ(f.machine.instructions(), 2u);
    // The clock counts picoseconds: 2 instructions of 125,000 ps each.
    EXPECT_EQ(clock.now(), 250'000u);

    clock.advance(1'000'000);
    // The change of rate applies from here on; the 250,000 ps run at 8 MHz and the 1,000,000 ps
    // added by the host must stay as they are.
    f.machine.rcc().hostWrite(Rcc::CFGR, 0x001D0402);  // PLL 72 MHz
    EXPECT_EQ(clock.hz(), 72'000'000u);
    for (int i = 0; i < 36; ++i) f.run("fixture_init");  // 72 instructions at 72 MHz: 1 us
    EXPECT_EQ(clock.now(), 250'000u + 1'000'000u + 1'000'000u);
}

TEST(VirtualClock, StaysExactOverHoursOfDeviceTime) {
    // One block of 1000 nops, counted again and again: 72e6 instructions per second at 72 MHz.
    std::vector<std::uint8_t> nops(2000);
    // The Thumb nop is 0xBF00, stored low byte first, so only the odd bytes need filling.
    for (std::size_t i = 0; i < nops.size(); i += 2) nops[i + 1] = 0xBF;
    InstructionCounter counter(nops, 0x08006000);
    VirtualClock clock(counter, 72'000'000);
    // One instruction at 72 MHz lasts 13,888.9 ps, and a block of 1000 is no whole number of
    // picoseconds either. Rounding at each block would add up over 72,000 blocks and miss the
    // exact second.
    for (int i = 0; i < 72'000; ++i) counter.countBlock(0x08006000, 2000);
    EXPECT_EQ(clock.now(), VirtualClock::kPicosecondsPerSecond);
    clock.retune(8'000'000);
    for (int i = 0; i < 8'000; ++i) counter.countBlock(0x08006000, 2000);
    EXPECT_EQ(clock.now(), 2 * VirtualClock::kPicosecondsPerSecond);
    clock.advance(3 * 3600 * VirtualClock::kPicosecondsPerSecond);
    EXPECT_EQ(clock.now(), (2 + 3 * 3600) * VirtualClock::kPicosecondsPerSecond);
    EXPECT_THROW(clock.retune(0), std::invalid_argument);
}

}  // namespace
}  // namespace beamdraw::emu::test
