// Snapshots of a device running the real image: after a restore, a run is the run of a fresh
// device from the same point: the same host calls, RAM, registers, instruction count, device
// time and status polls, however the device was used before the restore.
#include "firmware_rig.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace beamdraw::test {
namespace {

namespace map = emu::memory_map;

std::size_t drawingCalls(const std::vector<RecordedCall>& calls) {
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](const RecordedCall& c) { return c.slot != 128; }));
}

struct Observed {
    std::vector<RecordedCall> calls;
    std::vector<std::uint8_t> ram;
    emu::CpuRegisters registers;
    std::uint64_t instructions = 0, time = 0, statusReads = 0, handlerCalls = 0;
    bool operator==(const Observed& other) const {
        return calls == other.calls && ram == other.ram && registers.r == other.registers.r &&
               registers.sp == other.registers.sp && registers.lr == other.registers.lr &&
               registers.pc == other.registers.pc && registers.xpsr == other.registers.xpsr &&
               instructions == other.instructions && time == other.time && statusReads == other.statusReads &&
               handlerCalls == other.handlerCalls;
    }
};

// Commands, a partial one completed after a wait that runs out, then idle calls.
Observed drive(FirmwareRig& rig) {
    rig.send("ClearLCD");
    rig.send("PixelRED(2,_,_,5,6,7,8)", 4);
    rig.send("Print(3,4,par", 3, false);
    rig.send("tly)", 800'001);
    Observed seen;
    seen.handlerCalls = rig.handlerCalls(60, [&](std::uint32_t) { return true; });
    seen.calls = rig.host.calls();
    seen.ram = rig.machine().memory().read(map::kRam.base, map::kRam.size);
    seen.registers = rig.machine().registers();
    seen.instructions = rig.machine().instructions();
    seen.time = rig.machine().clock().now();
    seen.statusReads = rig.statusReads();
    return seen;
}

TEST(Snapshot, ARunAfterARestoreIsTheRunOfAFreshDevice) {
    FirmwareRig fresh;
    const Observed expected = drive(fresh);
    // A fill, two points, the text, and a button read a call.
    ASSERT_EQ(drawingCalls(expected.calls), 4u) << describe(expected.calls);
    ASSERT_EQ(expected.calls.size(), 60u + 4u) << describe(expected.calls);

    FirmwareRig reused;
    FirmwareRig::Snapshot afterEntry;
    reused.snapshot(afterEntry);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Use it otherwise first: other commands, a speed it was not at, a partial command left.
        reused.send("LineBLUE(1,2,003,004)");
        reused.send("Print(1,1," + std::string(1100, 'q'));
        reused.machine().rcc().hostWrite(emu::Rcc::CFGR, 0);
        reused.handlerCalls(5, [](std::uint32_t) { return true; });
        reused.restore(afterEntry);
        EXPECT_TRUE(drive(reused) == expected);
        reused.restore(afterEntry);
    }
}

TEST(Snapshot, OnlyBetweenCalls) {
    FirmwareRig rig;
    FirmwareRig::Snapshot snapshot;
    rig.host.on_call = [&](const RecordedCall&) { rig.snapshot(snapshot); };
    EXPECT_THROW(rig.handler(), std::logic_error);
    emu::MachineSnapshot empty;
    EXPECT_THROW(rig.machine().restore(empty), std::invalid_argument);
}

}  // namespace
}  // namespace beamdraw::test
