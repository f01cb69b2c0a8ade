// A slot rewritten under a living machine (a debugger's load, a reload): the CPU runs the new
// bytes, and what the machine derived from the image (symbols, the write guard and the RAM
// mapping it decides) follows the new one, in both directions of a change of data range.
#include "fixture.h"

#include "emu/hooks/debug_support.h"
#include "emu/link/poll_paced_source.h"
#include "tests/support/resident_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

namespace beamdraw::emu::test {
namespace {

namespace map = memory_map;
using beamdraw::test::residentKiB;

ElfImage firmwareImage() { return ElfImage::load(std::filesystem::path(BEAMDRAW_FIRMWARE_DIR) / "Beamdraw.elf"); }

// The slot as a new machine holds it with the image.
std::vector<std::uint8_t> slotOf(const ElfImage& image) {
    std::vector<std::uint8_t> slot(map::kSlot.size, 0);
    for (const Segment& s : image.segments())
        std::copy(s.bytes.begin(), s.bytes.end(), slot.begin() + (s.physicalAddress - map::kSlot.base));
    return slot;
}

// Beamdraw owns all of RAM's first page (its data runs past it), so the page is not checked;
// the fixture owns only a few words of it: after the rewrite, a store there the fixture does
// not own is a fault, as in a machine made for the fixture.
TEST(SlotRewrite, AStoreTheNewImageDoesNotOwnFaults) {
    RecordingHost host;
    Machine machine(firmwareImage(), host);
    EXPECT_EQ(machine.callInit(), 4u);
    const ElfImage fixture = coreImage();
    machine.rewriteSlot(slotOf(fixture), &fixture);
    EXPECT_EQ(machine.descriptor().title, "Fixture");
    EXPECT_EQ(machine.writeGuard().imageData().size, 8u);
    try {
        machine.call(machine.symbolAddress("store_after_bss"));
        FAIL() << "a store into RAM the fixture does not own went through";
    } catch (const FirmwareFault& fault) {
        EXPECT_EQ(fault.kind(), FirmwareFault::Kind::GuardedRamWrite);
        EXPECT_EQ(fault.details().address, 0x20000100u);
        EXPECT_NE(std::string(fault.what()).find("store_after_bss"), std::string::npos) << "the new symbols name it";
    }
}

// The other way: RAM the old image did not own is read-only to the CPU; the new image's
// start-up writes its data there (gCommand runs into the second page) and must find it writable.
TEST(SlotRewrite, RamTheNewImageOwnsBecomesWritable) {
    RecordingHost host;
    Machine machine(coreImage(), host);
    const ElfImage firmware = firmwareImage();
    machine.rewriteSlot(slotOf(firmware), &firmware);
    EXPECT_EQ(machine.callInit(), 4u);  // MENU_CONTINUE_COMMAND, after copying 1100 bytes of data
    EXPECT_TRUE(machine.symbol("gNext"));
    EXPECT_FALSE(machine.symbol("data_word"));
}

// New code at the address of a block already run and of the same size: the CPU runs the new
// instructions and the count is theirs, not the old block's. fixture_init's block is two
// 16-bit instructions (movs, bx lr); over it goes one 32-bit branch to fixture_handler's
// `bx lr`: one instruction there, one behind, two in all (three if the old count were kept).
TEST(SlotRewrite, TheNewCodeRunsAndIsCountedAsItIs) {
    FixtureMachine m;
    EXPECT_EQ(m.run("fixture_init"), 4u);
    EXPECT_EQ(m.machine.lastCallInstructions(), 2u);
    const std::uint32_t init = m.machine.symbolAddress("fixture_init") & ~1u;
    ASSERT_EQ((m.machine.symbolAddress("fixture_handler") & ~1u) - init, 4u) << "the fixture's layout changed";
    std::vector<std::uint8_t> slot = slotOf(coreImage());
    const std::array<std::uint8_t, 4> branch{0x00, 0xF0, 0x01, 0xB8};  // b.w . + 6
    std::copy(branch.begin(), branch.end(), slot.begin() + (init - map::kSlot.base));
    m.machine.rewriteSlot(slot, nullptr);
    EXPECT_EQ(m.run("fixture_init", {9}), 9u) << "the old code set r0 to 4";
    EXPECT_EQ(m.machine.lastCallInstructions(), 2u);
}

// Rewritten while a debugger holds the CPU at the first instruction of a block (a `load`
// at a breakpoint): the block was translated from the old bytes; codeChanged() makes the CPU
// fetch the new ones when it goes on, without halting at the same instruction again.
class HaltOnce : public Debugger {
public:
    std::function<void()> atHalt;
    int halts = 0;
    Resume halted(const DebugStop&) override {
        ++halts;
        if (atHalt) atHalt();
        return Resume::Continue;
    }
    bool interruptRequested() override { return false; }
};

TEST(SlotRewrite, CodeRewrittenUnderAHaltedCpuRunsWhenItGoesOn) {
    HaltOnce debugger;
    MachineOptions options;
    options.debugger = &debugger;
    FixtureMachine m(options);
    const std::uint32_t init = m.machine.symbolAddress("fixture_init") & ~1u;
    std::vector<std::uint8_t> slot = slotOf(coreImage());
    const std::array<std::uint8_t, 4> branch{0x00, 0xF0, 0x01, 0xB8};  // b.w . + 6, to fixture_handler's bx lr
    std::copy(branch.begin(), branch.end(), slot.begin() + (init - map::kSlot.base));
    debugger.atHalt = [&] {
        m.machine.rewriteSlot(slot, nullptr);
        m.machine.debug()->codeChanged();
    };
    ASSERT_TRUE(m.machine.debug()->addBreakpoint(init));
    EXPECT_EQ(m.run("fixture_init", {9}), 9u) << "the old block (movs r0, #4) ran";
    EXPECT_EQ(debugger.halts, 1);
}

// Without an image that describes them the new bytes run all the same, and the machine goes
// on describing them by the image it had.
TEST(SlotRewrite, BytesOfNoKnownImageRunUnderTheOldDescription) {
    FixtureMachine m;
    EXPECT_EQ(m.run("fixture_init"), 4u) << "the fixture's entry, as the fixture has it";
    std::vector<std::uint8_t> slot = slotOf(coreImage());
    const std::uint32_t title = m.machine.descriptor().titleAddress - map::kSlot.base;
    slot[title] = 'M';  // "Mixture"
    m.machine.rewriteSlot(slot, nullptr);
    EXPECT_EQ(m.machine.descriptor().title, "Mixture");
    EXPECT_TRUE(m.machine.symbol("data_word"));
    EXPECT_THROW(m.machine.rewriteSlot(std::vector<std::uint8_t>(16), nullptr), std::invalid_argument);
}

// Rewritten back and forth, an instruction changed at a block's start or in its middle and
// the rest the same: every run runs the bytes the slot holds then, the code that changed and
// the code that did not alike.
TEST(SlotRewrite, ASlotRewrittenBackAndForthRunsWhatItHoldsEachTime) {
    FixtureMachine m;
    const std::uint32_t init = m.machine.symbolAddress("fixture_init") & ~1u;
    const std::uint32_t count = m.machine.symbolAddress("count_in_r1") & ~1u;
    const std::vector<std::uint8_t> original = slotOf(coreImage());
    ASSERT_EQ(original[count + 2 - map::kSlot.base], 0x08) << "count_in_r1's mov r0, r1 (0x4608) moved";
    ASSERT_EQ(original[count + 3 - map::kSlot.base], 0x46);
    std::vector<std::uint8_t> branched = original;  // at the start of fixture_init's block
    const std::array<std::uint8_t, 4> branch{0x00, 0xF0, 0x01, 0xB8};  // b.w . + 6, to fixture_handler's bx lr
    std::copy(branch.begin(), branch.end(), branched.begin() + (init - map::kSlot.base));
    std::vector<std::uint8_t> seven = original;  // in the middle of count_in_r1's block
    seven[count + 2 - map::kSlot.base] = 0x07;     // movs r0, #7 (0x2007)
    seven[count + 3 - map::kSlot.base] = 0x20;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const int which = round < 6 ? round % 3 : 2;  // 0, 1, 2, 0, 1, 2, then the same bytes twice running
        m.machine.rewriteSlot(which == 0 ? original : which == 1 ? branched : seven, nullptr);
        EXPECT_EQ(m.run("fixture_init", {9}), which == 1 ? 9u : 4u);
        const std::uint32_t counted = m.run("count_in_r1");  // r1 + 1, into r1 and (but for seven) r0
        EXPECT_EQ(counted, which == 2 ? 7u : m.machine.registers().r[1]);
        EXPECT_EQ(m.run("read_word", {map::kDescriptor}), m.machine.descriptor().titleAddress) << "unchanged code";
    }
}

// The handler called until the bytes given have all been taken: in one run, as the
// simulator calls it.
class HandlerUntilTaken : public CallCycle {
public:
    HandlerUntilTaken(std::uint32_t handler, const PollPacedSource& source) : handler_(handler), source_(source) {}
    std::optional<GuestCall> next(std::optional<std::uint32_t>) override {
        if (source_.pending() == 0) return std::nullopt;
        return GuestCall{handler_, {}, 0};
    }

private:
    std::uint32_t handler_;
    const PollPacedSource& source_;
};

// A debugger's load writes the whole slot, of which a rebuild changes a few bytes. The engine
// keeps the space of every block it ever translated until it is closed, and a run goes on
// from load to load: a load that dropped all the slot's code grew memory by the code of
// every block the run went through again (some 45 KB a load in the simulator).
TEST(SlotRewrite, LoadAfterLoadOfAFewChangedBytesStaysInFlatMemory) {
    RecordingHost host;
    const ElfImage firmware = firmwareImage();
    MachineOptions options;
    options.startsPerEngine = ~std::uint64_t{0};  // one engine all along, as in a long session
    Machine machine(firmware, host, options);
    ASSERT_EQ(machine.callInit(), 4u);
    auto source = std::make_shared<PollPacedSource>();
    machine.usart1().connect(source);
    std::vector<std::uint8_t> slot = slotOf(firmware);
    const std::uint32_t title = machine.descriptor().titleAddress - map::kSlot.base;
    auto loadAndDraw = [&](int times) {
        for (int i = 0; i < times; ++i) {
            slot[title] = i % 2 ? 'b' : 'B';
            machine.rewriteSlot(slot, &firmware);
            source->pushText("LineRED(0,0,127,127)", 10'000);
            HandlerUntilTaken cycle(machine.descriptor().handlerEntry, *source);
            machine.run(cycle);
            host.calls.clear();  // the test's record, not the machine's
        }
    };
    loadAndDraw(20);  // the allocator reaches its working size
    const long before = residentKiB();
    loadAndDraw(150);
    EXPECT_EQ(machine.descriptor().title, "beamdraw");
    EXPECT_LE(residentKiB(), before + 2 * 1024) << "resident memory after 20 loads " << before << " KiB";
}

}  // namespace
}  // namespace beamdraw::emu::test
