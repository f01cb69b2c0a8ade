// The machine's side of a debugger, on the core's fixture image with a scripted debugger:
// breakpoints and steps between instructions, watchpoints before the access, interrupts,
// faults at their instruction, a PC written while halted, memory as the debugger sees it.
#include "fixture.h"

#include "emu/hooks/debug_support.h"

#include <gtest/gtest.h>

namespace beamdraw::emu::test {
namespace {

using Cause = DebugStop::Cause;
using Resume = Debugger::Resume;

// One record per halt. The register value is copied at the halt because the guest goes on changing
// it, while the tests look at the records only after the run has ended.
struct Halt {
    Cause cause;
    std::uint32_t pc;
    std::uint32_t dataAddress;
    std::uint32_t r0;
};

// Does what `onHalt` says at each halt and keeps the halts in order.
class ScriptedDebugger : public Debugger {
public:
    // A test that scripts nothing gets Continue, so the guest runs on from each halt to the next
    // stop or to its end.
    std::function<Resume(const DebugStop&)> onHalt = [](const DebugStop&) { return Resume::Continue; };
    std::function<bool()> interrupt = [] { return false; };
    // Stays null until DebuggedMachine's constructor fills it in. halted() dereferences it without
    // a check, so it must be set before any guest code can halt.
    DebugSupport* support = nullptr;
    std::vector<Halt> halts;

    // The record is made before onHalt runs. It therefore holds r0 as the guest left it, even if
    // the script then writes registers, and it survives when the script throws.
    Resume halted(const DebugStop& stop) override {
        halts.push_back({stop.cause, stop.pc, stop.dataAddress, support->reg(0)});
        return onHalt(stop);
    }
    bool interruptRequested() override { return interrupt(); }
};

struct DebuggedMachine {
    // The order matters: options() hands the machine a pointer to the debugger, which is already
    // constructed because it is declared first. The debugger's own link back can be set only in
    // the body, once the machine exists to be asked for its debug support.
    DebuggedMachine() : fixture(options()) { debugger.support = debug(); }
    // Called while `fixture` is still unconstructed, so it may touch only `debugger`.
    MachineOptions options() {
        MachineOptions o;
        o.debugger = &debugger;
        return o;
    }
    DebugSupport* debug() { return fixture.machine.debug(); }
    // Function symbols carry the Thumb bit, while breakpoints and reported PCs use the plain
    // instruction address. A value of 0x08006101 would become 0x08006100; an aligned data symbol
    // such as data_word passes through unchanged.
    std::uint32_t address(const char* symbol) { return fixture.machine.symbolAddress(symbol) & ~1u; }

    ScriptedDebugger debugger;  // before the machine, which calls it
    FixtureMachine fixture;
};

TEST(DebugSupport, OnlyAMachineWithADebuggerHasOne) {
    FixtureMachine plain;
    EXPECT_EQ(plain.machine.debug(), nullptr);
    DebuggedMachine debugged;
    EXPECT_NE(debugged.debug(), nullptr);
}

TEST(DebugSupport, StepsGoThroughAServiceCallInOneStep) {
    DebuggedMachine m;
    // The service answers 100 and the guest function returns 101, so the value after the service
    // call can be told apart from the final result.
    m.fixture.host.answer = [](const ServiceCall&, GuestMemory&) { return 100u; };
    const std::uint32_t entry = m.address("call_service");
    ASSERT_TRUE(m.debug()->addBreakpoint(entry));
    // Only the first halt comes from the breakpoint. Answering Step each time then produces a halt
    // after every further instruction in the image.
    m.debugger.onHalt = [](const DebugStop&) { return Resume::Step; };
    EXPECT_EQ(m.fixture.run("call_service", {7}), 101u);
    // Every halt is in the image; the one after `blx r4` sees the service's result.
    std::uint32_t blx = entry;
    while (m.debug()->read(blx, 2) != std::vector<std::uint8_t>{0xA0, 0x47}) blx += 2;
    // The checks below index the list, so a run with too few halts has to end the test here.
    ASSERT_GE(m.debugger.halts.size(), 14u);
    EXPECT_EQ(m.debugger.halts[0].cause, Cause::Breakpoint);
    EXPECT_EQ(m.debugger.halts[0].pc, entry);
    bool sawReturn = false;
    for (std::size_t i = 1; i < m.debugger.halts.size(); ++i) {
        const Halt& h = m.debugger.halts[i];
        EXPECT_EQ(h.cause, Cause::Step);
        EXPECT_TRUE(memory_map::kSlot.contains(h.pc)) << std::hex << h.pc;
        // The bytes A0 47 found above are the halfword 0x47A0, `blx r4`, which is two bytes long.
        // If the previous halt was on it, this one must be at blx + 2 with the service already
        // answered: the step did not stop anywhere inside the service.
        if (m.debugger.halts[i - 1].pc == blx) {
            EXPECT_EQ(h.pc, blx + 2);
            EXPECT_EQ(h.r0, 100u);
            sawReturn = true;
        }
    }
    // Without this the test would pass even if no halt ever followed the `blx`, since the checks
    // inside the branch would never run.
    EXPECT_TRUE(sawReturn);
    EXPECT_EQ(m.fixture.host.calls.size(), 1u);
}

struct WatchCase {
    const char* name;
    WatchKind kind;
    // One offset per expected halt, in order, so the length is also the expected number of halts.
    // Access has {4, 8}: one halt for the load and a second for the store.
    std::vector<std::uint32_t> pcOffsets;  // from store_allowed: ldr r1, [r0] at +4, str r1, [r0] at +8
};

class Watchpoints : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watchpoints, HaltBeforeTheAccessWithThePcAtIt) {
    DebuggedMachine m;
    const std::uint32_t word = m.address("data_word");
    ASSERT_TRUE(m.debug()->addWatchpoint(word, 4, GetParam().kind));
    std::vector<std::vector<std::uint8_t>> seen;
    // The word is read during the halt, because after the run it already holds the stored 1 and
    // could not show whether the halt came before the store.
    m.debugger.onHalt = [&](const DebugStop&) {
        seen.push_back(m.debug()->read(word, 4));
        return Resume::Continue;
    };
    EXPECT_EQ(m.fixture.run("store_allowed"), 1u);
    // Must end the test on a mismatch: `seen` grows by one per halt, and its index is used below
    // on pcOffsets as well.
    ASSERT_EQ(m.debugger.halts.size(), GetParam().pcOffsets.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(m.debugger.halts[i].cause, Cause::Watchpoint);
        EXPECT_EQ(m.debugger.halts[i].pc, m.address("store_allowed") + GetParam().pcOffsets[i]);
        EXPECT_EQ(m.debugger.halts[i].dataAddress, word);
        // Before the access: the store has not yet happened.
        EXPECT_EQ(seen[i], (std::vector<std::uint8_t>{0, 0, 0, 0}));
    }
    // Continuing from the halt has to carry out the held-up access, so the store's 1 is in memory
    // at the end.
    EXPECT_EQ(m.fixture.machine.readSymbol32("data_word"), 1u);
}

INSTANTIATE_TEST_SUITE_P(DebugSupport, Watchpoints,
                         ::testing::Values(WatchCase{"Write", WatchKind::Write, {8}},
                                           WatchCase{"Read", WatchKind::Read, {4}},
                                           WatchCase{"Access", WatchKind::Access, {4, 8}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DebugSupport, StopPointsOutsideTheirMemoryAreRefusedAndRemovedOnesDoNotHalt) {
    DebuggedMachine m;
    EXPECT_FALSE(m.debug()->addBreakpoint(memory_map::kRam.base));
    EXPECT_FALSE(m.debug()->addWatchpoint(memory_map::kSlot.base, 4, WatchKind::Write));
    // The start is inside RAM but only two of the four bytes are, so the whole range has to be
    // checked, not just its first address.
    EXPECT_FALSE(m.debug()->addWatchpoint(static_cast<std::uint32_t>(memory_map::kRam.end() - 2), 4, WatchKind::Read));
    const std::uint32_t word = m.address("data_word");
    ASSERT_TRUE(m.debug()->addWatchpoint(word, 4, WatchKind::Access));
    ASSERT_TRUE(m.debug()->addBreakpoint(m.address("store_allowed")));
    // Removal names the same address, length and kind that the watchpoint was added with.
    m.debug()->removeWatchpoint(word, 4, WatchKind::Access);
    m.debug()->removeBreakpoint(m.address("store_allowed"));
    // This run enters at the removed breakpoint and both loads and stores the watched word, so a
    // stop point that was still active would show up as a halt.
    m.fixture.run("store_allowed");
    EXPECT_TRUE(m.debugger.halts.empty());
}

TEST(DebugSupport, AHaltThatThrowsStopsTheRunAndTheExceptionComesOut) {
    DebuggedMachine m;
    ASSERT_TRUE(m.debug()->addBreakpoint(m.address("fixture_handler")));
    m.debugger.onHalt = [](const DebugStop&) -> Resume { throw std::runtime_error("the client killed the run"); };
    // The exception starts in the script, inside halted(), and has to travel through the running
    // machine to the caller of callHandler().
    EXPECT_THROW(m.fixture.machine.callHandler(), std::runtime_error);
    EXPECT_EQ(m.debugger.halts.size(), 1u);
}

TEST(DebugSupport, AFaultReachesTheDebuggerAtTheFaultingInstruction) {
    DebuggedMachine m;
    try {
        // The script answers Continue at the fault halt, yet the fault still has to reach the
        // caller as an exception: the debugger is told of it but does not swallow it.
        m.fixture.run("store_into_flash");
        FAIL() << "the store into flash did not fault";
    } catch (const FirmwareFault& fault) {
        // The symbol store_into_flash_at marks the storing instruction itself, not the function's
        // entry, so a PC that is one instruction off fails.
        EXPECT_EQ(fault.pc(), m.address("store_into_flash_at"));
    }
    ASSERT_EQ(m.debugger.halts.size(), 1u);
    EXPECT_EQ(m.debugger.halts[0].cause, Cause::Fault);
    EXPECT_EQ(m.debugger.halts[0].pc, m.address("store_into_flash_at"));
}

TEST(DebugSupport, AnInterruptHaltsALongLoopInside) {
    DebuggedMachine m;
    int asked = 0;
    // True at the third question only: the counter reads 1 and 2 before it, and 4 or more
    // afterwards. One request must therefore give exactly one halt.
    m.debugger.interrupt = [&] { return ++asked == 3; };
    EXPECT_EQ(m.fixture.run("poll_receiver"), 0xFFFFFFFFu);  // nothing arrives: the wait runs out
    ASSERT_EQ(m.debugger.halts.size(), 1u);
    EXPECT_EQ(m.debugger.halts[0].cause, Cause::Interrupt);
    EXPECT_GE(m.debugger.halts[0].pc, m.address("poll_receiver"));
    // store_loop serves as the upper bound, which relies on the image placing it after
    // poll_receiver. Moving functions in the fixture can break this check.
    EXPECT_LT(m.debugger.halts[0].pc, m.address("store_loop"));
    EXPECT_GT(asked, 3);  // and it went on asking afterwards
}

TEST(DebugSupport, APcWrittenWhileHaltedIsWhereTheCallGoesOn) {
    DebuggedMachine m;
    const std::uint32_t entry = m.address("read_word");
    ASSERT_TRUE(m.debug()->addBreakpoint(entry));
    // Skip `ldr r0, [r0]`, which would read unmapped memory at 0x30000000: `bx lr` returns r0.
    m.debugger.onHalt = [&](const DebugStop&) {
        // Register 15 is the PC. The new value has bit 0 clear, like the addresses used for
        // breakpoints, and the call must still go on in Thumb state, which the xPSR check at the
        // end confirms.
        m.debug()->setReg(15, entry + 2);
        return Resume::Step;
    };
    EXPECT_EQ(m.fixture.run("read_word", {0x30000000}), 0x30000000u);
    ASSERT_EQ(m.debugger.halts.size(), 1u);  // the step ends outside the image: no second halt in it
    EXPECT_EQ(m.debug()->reg(16) & (1u << 24), 1u << 24);  // xPSR keeps the Thumb bit
}

TEST(DebugSupport, MemoryReadsStopWhereMemoryEndsAndWritesOnlyGoToRamAndRegisters) {
    DebuggedMachine m;
    DebugSupport& d = *m.debug();
    const auto ramEnd = static_cast<std::uint32_t>(memory_map::kRam.end());
    // A read that crosses the end of RAM is shortened, not refused: of the eight bytes asked for,
    // the two that exist come back.
    EXPECT_EQ(d.read(ramEnd - 2, 8).size(), 2u);
    EXPECT_TRUE(d.read(0x30000000, 4).empty());
    EXPECT_EQ(d.read(memory_map::kServiceTablePointer, 4), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x08}));
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4};
    EXPECT_FALSE(d.write(memory_map::kSlot.base, bytes));
    // Unlike a read, a write that runs over the end of RAM is refused, although its first two
    // bytes would fit.
    EXPECT_FALSE(d.write(ramEnd - 2, bytes));
    EXPECT_TRUE(d.write(memory_map::kRam.base + 0x100, bytes));
    // The bytes 1, 2, 3, 4 lie in ascending addresses, so the little-endian word reads 0x04030201.
    EXPECT_EQ(m.fixture.machine.read32(memory_map::kRam.base + 0x100), 0x04030201u);
    // GPIOA's CRL after reset, then written as the CPU would write it.
    EXPECT_EQ(d.read(memory_map::kGpioABase, 4), (std::vector<std::uint8_t>{0x44, 0x44, 0x44, 0x44}));
    EXPECT_TRUE(d.write(memory_map::kGpioABase, bytes));
    // Looking at the peripheral model shows that the write reached the register at offset 0, not
    // just some memory behind that address.
    EXPECT_EQ(m.fixture.machine.gpioA().value(0), 0x04030201u);
}

}  // namespace
}  // namespace beamdraw::emu::test
