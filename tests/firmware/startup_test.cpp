// The descriptor, the image layout and the start-up: what TaveloOS reads and what every
// start prepares.
#include <gtest/gtest.h>

#include "firmware_rig.h"

namespace beamdraw::test {
namespace {

// A name the image lacks fails the running test without stopping it: the caller gets 0 and goes
// on, so one missing symbol can show up as several mismatches.
std::uint32_t Sym(std::string_view name) {
    const auto s = firmwareImage().symbol(name);
    EXPECT_TRUE(s.has_value()) << name << " missing from the image's symbols";
    return s ? s->value : 0;
}

// The expected addresses come from the image's own symbols, so moving a function or the title
// breaks nothing here; only the descriptor's place, 0x08006000, is fixed.
TEST(Layout, DescriptorAtTheSlotsFirstByte) {
    FirmwareRig rig(FirmwareRig::Start::Later);
    EXPECT_EQ(Sym("ApplicationItem"), 0x08006000u);
    const auto d = rig.machine().descriptor();
    EXPECT_EQ(d.titleAddress, Sym("Application_Name"));
    EXPECT_EQ(d.title, "Beamdraw");
    // Nine bytes are the eight of the title and its terminator, which is the last one read.
    EXPECT_EQ(rig.machine().memory().read(d.titleAddress, 9).back(), 0u) << "title ends in a NUL";
    EXPECT_EQ(d.initEntry, Sym("Application_Entry"));
    EXPECT_EQ(d.handlerEntry, Sym("Application_Handler"));
    // Bit 0 of a code address marks Thumb state, the only state a Cortex-M3 runs, so both entries
    // must be odd.
    EXPECT_EQ(d.initEntry & 1u, 1u);
    EXPECT_EQ(d.handlerEntry & 1u, 1u);
    EXPECT_EQ(d.fourth, 3u);
}

TEST(Layout, SectionsAndLinkSymbols) {
    struct Expect {
        const char* name;
        std::uint32_t value;
    };
    for (const auto& [name, value] : {Expect{"_eflash", 0x08009FFF}, Expect{"_Minimum_Stack_Size", 0x100},
                                      Expect{"_sdata", 0x20000000}, Expect{"gCommand", 0x20000000}})
        EXPECT_EQ(Sym(name), value) << name;

    // Each region starts where the one before it ends: the initial values of the data right after
    // the code, then in RAM data, zeroed data and stack without a gap.
    EXPECT_EQ(Sym("_sidata"), Sym("_etext"));
    EXPECT_EQ(Sym("_sbss"), Sym("_edata"));
    EXPECT_EQ(Sym("_susrstack"), Sym("_ebss"));
    EXPECT_EQ(Sym("_eusrstack") - Sym("_susrstack"), 0x100u);
    EXPECT_EQ(firmwareImage().symbol("gCommand")->size, 1100u);
    // The start-up test below fills this RAM in steps of four bytes, which needs word-aligned
    // bounds.
    for (const char* name : {"_sdata", "_edata", "_sbss", "_ebss"}) EXPECT_EQ(Sym(name) % 4, 0u) << name;
    for (const char* name : {"gNext", "ptrTavelo_API"}) {
        EXPECT_GE(Sym(name), Sym("_sbss")) << name << " must be zeroed data";
        EXPECT_LT(Sym(name), Sym("_ebss")) << name << " must be zeroed data";
    }
    // The initial values lie in flash behind the code and must fit there too. _eflash is the last
    // usable byte, not the one after it, hence the 1: the end may reach 0x0800A000 but not pass
    // it.
    EXPECT_LE(Sym("_sidata") + (Sym("_edata") - Sym("_sdata")), Sym("_eflash") + 1);
}

TEST(Layout, NamedFunctionsAndVariablesKeepTheirNames) {
    for (const char* name : {"ApplicationItem", "Application_Name", "Application_Entry", "Application_Ini",
                             "Application_Handler", "IRDA_GPIO_Configuration", "IRDA_USART_Configuration",
                             "MsgVersion", "ptrTavelo_API", "gCommand", "gNext", "RCC_APB2PeriphClockCmd",
                             "RCC_GetClocksFreq", "GPIO_Init", "GPIO_ResetBits", "USART_Init", "USART_Cmd",
                             "USART_SetPrescaler", "USART_IrDAConfig", "USART_IrDACmd", "USART_GetFlagStatus",
                             "USART_ReceiveData"})
        EXPECT_TRUE(firmwareImage().symbol(name).has_value()) << name;
}

TEST(Startup, PreparesRamAndFindsTheServiceTable) {
    FirmwareRig rig(FirmwareRig::Start::Later);
    auto& memory = rig.machine().memory();
    // Leftovers of whatever ran before must not survive the start-up.
    for (std::uint32_t a = Sym("_sdata"); a < Sym("_ebss"); a += 4) memory.write32(a, 0xA5A5A5A5);

    EXPECT_EQ(rig.start(), kMenuContinueCommand);
    EXPECT_EQ(rig.gCommand(0, 1100), std::string(1100, '\0'));
    EXPECT_EQ(rig.gNext(), 0u);
    // The pointer is compared with the word the device holds at address 0x100, so the test does
    // not depend on where the table lies.
    EXPECT_EQ(rig.word("ptrTavelo_API"), rig.readWord(0x100));
}

TEST(Startup, InitialisationEntryReturnsContinueCommandWhateverItIsPassed) {
    FirmwareRig rig(FirmwareRig::Start::Later);
    const auto entry = rig.machine().descriptor().initEntry;
    EXPECT_EQ(rig.machine().call(entry, {0xFFFFFFFF, 0x20000000, 7, 0x80000000}), kMenuContinueCommand);
    // The second call runs on the same device, so an earlier run of the entry must not change its
    // answer either.
    EXPECT_EQ(rig.machine().call(entry, {0, 0, 0, 0}), kMenuContinueCommand);
}

TEST(Startup, SecondStartAfterLeavingBeginsAfresh) {
    FirmwareRig rig;
    // No NUL is sent, so the 17 characters stay in the buffer as an unfinished command. The two
    // ASSERTs below make sure the device has left with that remainder in place; otherwise the
    // restart would have nothing to clear.
    rig.send("Print(1,2,partial", 0, false);
    rig.handler();
    rig.host.button_answers = {1};
    ASSERT_EQ(rig.handler(), kMenuLeave);
    ASSERT_EQ(rig.gNext(), 17u);

    // The planted value makes a start that skips the pointer visible.
    rig.machine().memory().write32(Sym("ptrTavelo_API"), 0xDEADBEEF);
    EXPECT_EQ(rig.start(), kMenuContinueCommand);
    EXPECT_EQ(rig.gCommand(0, 1100), std::string(1100, '\0'));
    EXPECT_EQ(rig.gNext(), 0u);
    EXPECT_NE(rig.word("ptrTavelo_API"), 0xDEADBEEFu);

    // The calls recorded so far are dropped, so the comparison sees this command alone, and any
    // leftover of the partial one would spoil its text.
    rig.host.clear();
    EXPECT_EQ(rig.interpret("Print(3,4,again)"), std::vector{Text(3, 4, "again")});
}

TEST(VersionNotice, DrawsAndWaitsByTheHostClock) {
    FirmwareRig rig;
    rig.host.clear();
    std::uint32_t seconds = 57;
    // Each reading moves the clock on by one second, so the wait ends after a known number of
    // readings, and starting at 57 takes it across the turn of the minute.
    rig.host.on_read_clock = [&] { return seconds++ % 60; };
    EXPECT_EQ(rig.machine().call(Sym("MsgVersion")), 2u);  // MENU_REFRESH
    const auto calls = rig.host.calls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0], (RecordedCall{39, {5, 60, 0, 17}, "TaveloOS"}));
    EXPECT_EQ(calls[1], Slot(180));
    // Of this call only the slot and the fourth argument are checked, so a change of its text
    // passes here.
    EXPECT_EQ(calls[2].slot, 39u);
    EXPECT_EQ(calls[2].args[3], 3u);
    EXPECT_EQ(calls[3], (RecordedCall{39, {5, 34, 0, 3}, "V 1.5"}));
    EXPECT_EQ(calls[4], (RecordedCall{39, {40, 34, 0, 12}, " required"}));
    // The first reading 57 sets the goal (57 + 4) mod 60 = 1: readings 58, 59, 0, 1 follow.
    EXPECT_EQ(calls.size(), 5u + 5u);
}

}  // namespace
}  // namespace beamdraw::test
