// A slot rewritten under a living machine (a debugger's load, a reload): the CPU runs the new
// bytes, and what the machine derived from the image (symbols, the write guard and the RAM
// mapping it decides) follows the new one, in both directions of a change of data range.
#include "fixture.h"

#include "emu/hooks/debug_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

namespace beamdraw::emu::test {
namespace {

namespace map = memory_map;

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

}  // namespace
}  // namespace beamdraw::emu::test
