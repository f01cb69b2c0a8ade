// What stops a run: each kind of firmware fault, caught at the exact instruction, with a
// report that says what happened and where.
#include "fixture.h"

#include "emu/machine/hex.h"
#include "emu/machine/unicorn_engine.h"

#include <gtest/gtest.h>

namespace beamdraw::emu::test {
namespace {

using Kind = FirmwareFault::Kind;
using Access = FirmwareFault::Access;

struct FaultCase {
    const char* function;  // the fixture function that faults, at the label function_at
    Kind kind;
    Access access;
    std::uint32_t address;
    const char* reportPart;
};

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopTheRunAtTheFaultingInstruction) {
    const FaultCase& c = GetParam();
    FixtureMachine f;
    try {
        f.run(c.function);
        FAIL() << c.function << " returned";
    } catch (const FirmwareFault& fault) {
        const std::string report = fault.what();
        EXPECT_EQ(fault.kind(), c.kind) << report;
        EXPECT_EQ(fault.access(), c.access) << report;
        EXPECT_EQ(fault.address(), c.address) << report;
        EXPECT_EQ(fault.pc(), f.machine.symbolAddress(std::string(c.function) + "_at")) << report;
        EXPECT_NE(report.find(c.reportPart), std::string::npos) << report;
        EXPECT_NE(report.find(std::string("  ") + c.function + "+0x"), std::string::npos)
            << "names the function: " << report;
        EXPECT_NE(report.find("r12  "), std::string::npos) << "lists the registers: " << report;
        if (c.access != Access::None) {
            const std::uint32_t offset = c.address & 0x1F;  // the fixtures' register offsets
            const std::uint32_t base = c.kind == Kind::PeripheralAccess ? c.address - offset : c.address;
            EXPECT_EQ(fault.registers().r[0], base) << "registers as at the access (base in r0): " << report;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Machine, Faults,
    testing::Values(
        FaultCase{"store_into_flash", Kind::ReadOnlyWrite, Access::Write, 0x08006000, "flash is read-only"},
        FaultCase{"store_into_low_page", Kind::ReadOnlyWrite, Access::Write, 0x100, "service table pointer"},
        FaultCase{"store_unguarded_ram", Kind::GuardedRamWrite, Access::Write, 0x20002000,
                  "image data 0x20000000..0x20000007, host stack 0x20004800..0x20004FFF"},
        FaultCase{"store_after_bss", Kind::GuardedRamWrite, Access::Write, 0x20000100, "RAM the image may write"},
        FaultCase{"store_below_stack", Kind::GuardedRamWrite, Access::Write, 0x200047FC, "stack has probably overflowed"},
        FaultCase{"read_unmapped", Kind::UnmappedAccess, Access::Read, 0x30000000, "nothing is mapped"},
        FaultCase{"read_systick", Kind::UnmappedAccess, Access::Read, 0xE000E010, "system control space"},
        FaultCase{"read_missing_register", Kind::PeripheralAccess, Access::Read, 0x4001381C,
                  "USART1 offset 0x1C"},
        FaultCase{"read_missing_peripheral", Kind::PeripheralAccess, Access::Read, 0x40013C00,
                  "no peripheral answers at 0x40013C00"},
        FaultCase{"write_input_register", Kind::PeripheralAccess, Access::Write, 0x40010808, "IDR is read-only"},
        FaultCase{"dsp_instruction", Kind::UndefinedInstruction, Access::None, 0, "Cortex-M3"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.function; });

// The spacer that keeps RAM apart from the code in the engine is gone before the image runs:
// its addresses are unmapped to the image, as on the device.
TEST(Faults, TheEnginesSpacerIsNotThere) {
    FixtureMachine f;
    for (const std::uint64_t address : {UnicornEngine::kSpacerBase, UnicornEngine::kSpacerBase + 0x1000}) {
        try {
            f.run("read_word", {static_cast<std::uint32_t>(address)});
            FAIL() << "read at " << address;
        } catch (const FirmwareFault& fault) {
            EXPECT_EQ(fault.kind(), Kind::UnmappedAccess) << fault.what();
            EXPECT_EQ(fault.access(), Access::Read) << fault.what();
            EXPECT_EQ(fault.address(), address);
            EXPECT_NE(std::string(fault.what()).find("nothing is mapped"), std::string::npos) << fault.what();
        }
    }
}

// With the image's RAM through the I/O path (the fuzzer's device under AddressSanitizer),
// the pages it owns in part hold each store to the guard there: the same faults, and the
// stores it may make go through.
TEST(Faults, TheGuardHoldsWithRamThroughTheIoPath) {
    MachineOptions options;
    options.ownedRamThroughIo = true;
    options.dataRamPlain = false;
    FixtureMachine f(options);
    EXPECT_EQ(f.run("store_allowed"), 1u);
    EXPECT_EQ(f.run("store_allowed"), 2u);
    for (const auto& [function, address] : {std::pair{"store_after_bss", 0x20000100u}, {"store_below_stack", 0x200047FCu}}) {
        try {
            f.run(function);
            FAIL() << function << " returned";
        } catch (const FirmwareFault& fault) {
            EXPECT_EQ(fault.kind(), Kind::GuardedRamWrite) << fault.what();
            EXPECT_EQ(fault.address(), address) << fault.what();
        }
    }
}

TEST(Faults, FetchFromRamIsRefused) {
    FixtureMachine f;
    try {
        f.run("jump_into_ram");
        FAIL();
    } catch (const FirmwareFault& fault) {
        EXPECT_EQ(fault.kind(), Kind::NonExecutableFetch) << fault.what();
        EXPECT_EQ(fault.address(), 0x20000000u);
    }
}

TEST(Faults, ExceptionsAndEndlessCallsStopTheRun) {
    FixtureMachine f;
    try {
        f.run("supervisor_call");
        FAIL();
    } catch (const FirmwareFault& fault) {
        EXPECT_EQ(fault.kind(), Kind::CpuException) << fault.what();
        EXPECT_NE(std::string(fault.what()).find("SVC"), std::string::npos) << fault.what();
    }
    f.machine.setInstructionBudget(10'000);
    try {
        f.run("spin_forever");
        FAIL();
    } catch (const FirmwareFault& fault) {
        EXPECT_EQ(fault.kind(), Kind::BudgetExceeded) << fault.what();
        EXPECT_EQ(fault.pc(), f.machine.symbolAddress("spin_forever") & ~1u);
        EXPECT_GT(f.machine.lastCallInstructions(), 10'000u);
        EXPECT_LT(f.machine.lastCallInstructions(), 10'100u);
    }
    EXPECT_EQ(f.run("fixture_init"), 4u) << "a later call runs normally";
}

// Thumb state as on the processor: a branch to an even address faults at its target as an
// invalid state, a descriptor entry with bit 0 clear too, and the hints simply complete.
TEST(Faults, ThumbStateIsKeptAsTheProcessorKeepsIt) {
    FixtureMachine f;
    for (const bool descriptorEntry : {false, true}) {
        try {
            if (descriptorEntry)
                f.machine.callEntry({f.machine.symbolAddress("fixture_init") & ~1u, {}});
            else
                f.run("branch_to_even");
            FAIL() << "no fault";
        } catch (const FirmwareFault& fault) {
            EXPECT_EQ(fault.kind(), Kind::CpuException) << fault.what();
            EXPECT_NE(std::string(fault.what()).find("invalid state"), std::string::npos) << fault.what();
            const char* target = descriptorEntry ? "fixture_init" : "even_target_at";
            EXPECT_EQ(fault.pc(), f.machine.symbolAddress(target) & ~1u) << fault.what();
        }
    }
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(f.run("wait_hints"), 5u) << "round " << round;
        EXPECT_EQ(f.machine.lastCallInstructions(), 11u) << "each hint one instruction, round " << round;
    }
    EXPECT_EQ(f.run("fixture_init"), 4u) << "a later call runs normally";
}

TEST(Faults, TheWriteGuardCanBeLeftOut) {
    MachineOptions options;
    options.guardRamWrites = false;
    FixtureMachine f(options);
    EXPECT_NO_THROW(f.run("store_unguarded_ram"));
    EXPECT_THROW(f.run("store_into_flash"), FirmwareFault) << "flash stays read-only";
}

// Without the exact-PC option the machine names the faulting instruction from its block; two
// stores that both fit leave it to the report to list both.
TEST(Faults, AnAmbiguousBlockListsItsCandidatesUnlessThePcIsKeptExact) {
    for (bool precise : {false, true}) {
        MachineOptions options;
        options.precisePc = precise;
        FixtureMachine f(options);
        const std::uint32_t faulting = f.machine.symbolAddress("store_twice_at");
        try {
            f.run("store_twice");
            FAIL();
        } catch (const FirmwareFault& fault) {
            const std::string report = fault.what();
            EXPECT_EQ(fault.kind(), Kind::GuardedRamWrite) << report;
            if (precise) {
                EXPECT_EQ(fault.pc(), faulting) << report;
                EXPECT_TRUE(fault.details().pcNote.empty()) << report;
            } else {
                EXPECT_EQ(fault.pc(), faulting - 2) << "the first candidate: " << report;
                EXPECT_NE(report.find("one of " + hex32(faulting - 2) + ", " + hex32(faulting)), std::string::npos)
                    << report;
            }
        }
    }
}

}  // namespace
}  // namespace beamdraw::emu::test
