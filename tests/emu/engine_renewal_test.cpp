// A machine moves its CPU state into a fresh engine every so many starts: registers, memory,
// peripherals, hooks and the debugger's breakpoints all carry over. A machine called any
// number of times stays in flat memory, renewed or not (a start translates nothing anew).
#include "fixture.h"

#include "emu/hooks/debug_support.h"
#include "emu/link/poll_paced_source.h"
#include "emu/machine/machine_snapshot.h"
#include "tests/support/resident_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace beamdraw::emu::test {
namespace {

using beamdraw::test::residentKiB;

MachineOptions renewingEvery(std::uint64_t starts) {
    MachineOptions options;
    options.startsPerEngine = starts;
    return options;
}

TEST(EngineRenewal, EveryRenewalKeepsTheCpuStateMemoryAndHooks) {
    FixtureMachine f(renewingEvery(2));
    f.host.answer = [](const ServiceCall& call, GuestMemory&) { return 100u + call.slot; };
    f.machine.usart1().write(Usart::CR1, 2, Usart::UE | Usart::RE);
    auto source = std::make_shared<PollPacedSource>();
    f.machine.usart1().connect(source);
    // r1 is as the last call left it: the registers moved with the engine.
    for (std::uint32_t call = 1; call <= 7; ++call)
        EXPECT_EQ(f.machine.callEntry({f.machine.symbolAddress("count_in_r1"), {}}), call);
    std::uint64_t instructions = 0;
    for (std::uint32_t round = 1; round <= 7; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(f.run("store_allowed"), round) << "RAM through the I/O path, its guard";
        EXPECT_EQ(f.run("call_service", {9}), 110u) << "the service stubs' hook";
        EXPECT_EQ(f.run("wait_hints"), 5u) << "the wait hints stepped over";
        source->push({round, 'A'});
        EXPECT_EQ(f.run("poll_receiver"), std::uint32_t{'A'}) << "the peripherals' pages";
        EXPECT_EQ(f.machine.readSymbol32("poll_count"), round);
        EXPECT_GT(f.machine.instructions(), instructions) << "the block hook counts";
        instructions = f.machine.instructions();
    }
    EXPECT_THROW(f.run("store_unguarded_ram"), FirmwareFault) << "the write guard's read-only pages";
}

TEST(EngineRenewal, BreakpointsHoldInTheRenewedEngine) {
    HaltCounter debugger;
    MachineOptions options = renewingEvery(1);
    options.debugger = &debugger;
    FixtureMachine f(options);
    ASSERT_TRUE(f.machine.debug()->addBreakpoint(f.machine.symbolAddress("fixture_handler") & ~1u));
    for (int call = 0; call < 5; ++call) EXPECT_EQ(f.machine.callHandler(), 1u);
    EXPECT_EQ(debugger.halts, 5u);
}

// A snapshot's saved context belongs to its engine; restored into a renewed one, the registers go.
TEST(EngineRenewal, ASnapshotOutlivesTheEngineItWasTakenIn) {
    FixtureMachine f(renewingEvery(1));
    auto count = [&] { return f.machine.callEntry({f.machine.symbolAddress("count_in_r1"), {}}); };
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(f.run("store_allowed"), 1u);
    MachineSnapshot snapshot;
    f.machine.snapshot(snapshot);
    const std::uint64_t instructions = f.machine.instructions();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(count(), 2u);  // r1 after the store_allowed call above: its result, 1, plus one
        EXPECT_EQ(f.run("store_allowed"), 2u);
        f.machine.restore(snapshot);  // every call renewed the engine since
        EXPECT_EQ(f.machine.instructions(), instructions);
        EXPECT_EQ(f.machine.readSymbol32("data_word"), 1u);
    }
}

// When a run ended at the engine's end address, the engine translated the code there anew
// after every start and kept the old translation: 160,000 calls took about 100 MiB more.
TEST(EngineRenewal, AMachineCalledOverAndOverStaysInFlatMemory) {
    for (const std::uint64_t starts : {MachineOptions{}.startsPerEngine, ~std::uint64_t{0}}) {
        SCOPED_TRACE(starts);
        FixtureMachine f(renewingEvery(starts));
        auto calls = [&](int n) {
            for (int i = 0; i < n; ++i) f.machine.callHandler();
        };
        calls(40'000);  // a few renewals: the allocator reaches its working size
        const long before = residentKiB();
        calls(160'000);
        EXPECT_LE(residentKiB(), before + 8 * 1024) << "resident memory after 40000 calls " << before << " KiB";
    }
}

}  // namespace
}  // namespace beamdraw::emu::test
