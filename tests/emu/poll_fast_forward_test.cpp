// The poll fast-forward on the fixture image's loops: the shapes it must accept are
// fast-forwarded, the shapes it must refuse run on the CPU, and either way the machine ends
// exactly as without it: the result, every register, the instruction count, device time,
// every status read in order (with the instruction count it came at), the image's RAM, the
// blocks an observer sees, and a debugger's looks.
#include "fixture.h"

#include "emu/fast_forward/poll_fast_forward.h"
#include "emu/hooks/block_observer.h"
#include "emu/hooks/debug_support.h"
#include "emu/link/ir_link.h"
#include "emu/link/poll_paced_source.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace beamdraw::emu::test {
namespace {

// 76800 baud from the 8 MHz the machine starts on: 8 MHz / 104 (+0.2 %).
constexpr std::uint32_t kBrr = 104;

struct LoopCase {
    const char* name;
    const char* function;
    // The byte source: poll-paced arrivals, or bytes on the timed link after a pause.
    std::vector<PollPacedSource::Arrival> arrivals;
    std::vector<std::uint8_t> linkBytes;
    std::uint64_t linkPause = 0;
    const char* refusal;  // nullptr: the loop is accepted; else a part of the refusal's reason
};

class BlockCounts : public BlockObserver {
public:
    void onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) override { counts[{address, size}] += times; }
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> counts;
};

class CountingDebugger : public Debugger {
public:
    Resume halted(const DebugStop&) override { return Resume::Continue; }
    bool interruptRequested() override {
        looks.push_back(instructions ? *instructions : 0);
        return false;
    }
    const std::uint64_t* instructions = nullptr;
    std::vector<std::uint64_t> looks;  // the instruction count at each look
};

struct Outcome {
    std::uint32_t result = 0;
    CpuRegisters registers;
    std::uint64_t instructions = 0, time = 0;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> statusReads;  // register, instruction count
    std::vector<std::uint8_t> ram;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> blocks;
    std::vector<std::uint64_t> looks;
    fast_forward::PollFastForward::Stats stats;
};

Outcome run(const LoopCase& c, bool fastForward, bool debugged) {
    BlockCounts blocks;
    CountingDebugger debugger;
    MachineOptions options;
    options.pollFastForward = fastForward;
    options.runBlocks = fastForward;  // the exact way: every block on the CPU
    options.blocks = &blocks;
    if (debugged) options.debugger = &debugger;
    FixtureMachine f(options);
    std::uint64_t instructionsNow = 0;
    debugger.instructions = &instructionsNow;
    Usart& usart = f.machine.usart1();
    usart.write(Usart::BRR, 2, kBrr);
    usart.write(Usart::CR1, 2, Usart::UE | Usart::RE);
    std::shared_ptr<IrLink> link;
    if (c.linkBytes.empty()) {
        auto source = std::make_shared<PollPacedSource>();
        for (const auto& arrival : c.arrivals) source->push(arrival);
        usart.connect(source);
    } else {
        link = IrLink::connect(f.machine);
        link->pause(c.linkPause);
        for (const std::uint8_t byte : c.linkBytes) link->send(byte);
    }
    Outcome out;
    f.machine.bus().subscribe([&](const RegisterAccess& access) {
        instructionsNow = access.instructions;
        if (!access.write) out.statusReads.emplace_back(access.offset, access.instructions);
    });
    out.result = f.run(c.function);
    out.registers = f.machine.registers();
    out.instructions = f.machine.instructions();
    out.time = f.machine.clock().now();
    out.ram = f.machine.memory().read(memory_map::kRam.base, 64);
    out.blocks = blocks.counts;
    out.looks = debugger.looks;
    if (const auto* pollForward = f.machine.pollFastForward()) out.stats = pollForward->stats();
    return out;
}

void expectSame(const Outcome& exact, const Outcome& fast) {
    EXPECT_EQ(fast.result, exact.result);
    EXPECT_EQ(fast.registers.r, exact.registers.r);
    EXPECT_EQ(fast.registers.sp, exact.registers.sp);
    EXPECT_EQ(fast.registers.lr, exact.registers.lr);
    EXPECT_EQ(fast.registers.xpsr, exact.registers.xpsr);
    EXPECT_EQ(fast.instructions, exact.instructions);
    EXPECT_EQ(fast.time, exact.time);
    EXPECT_EQ(fast.statusReads.size(), exact.statusReads.size());
    EXPECT_TRUE(fast.statusReads == exact.statusReads) << "the register reads and when they came";
    EXPECT_EQ(fast.ram, exact.ram);
    EXPECT_EQ(fast.blocks, exact.blocks) << "the blocks an observer sees, and how often";
    EXPECT_EQ(fast.looks, exact.looks) << "when the debugger looks for an interrupt";
}

class PollLoops : public testing::TestWithParam<LoopCase> {};

TEST_P(PollLoops, EndExactlyAsOnTheCpuAcceptedOrNot) {
    const LoopCase& c = GetParam();
    for (const bool debugged : {false, true}) {
        SCOPED_TRACE(debugged ? "with a debugger attached" : "alone");
        const Outcome exact = run(c, false, debugged);
        const Outcome fast = run(c, true, debugged);
        expectSame(exact, fast);
        if (c.refusal == nullptr) {
            EXPECT_GT(fast.stats.passes, fast.statusReads.size() / 2) << "most passes accounted at once";
            EXPECT_EQ(fast.stats.refusals, 0u) << fast.stats.lastRefusal;
        } else {
            EXPECT_EQ(fast.stats.passes, 0u);
            ASSERT_NE(fast.stats.lastRefusal, nullptr);
            EXPECT_NE(std::string(fast.stats.lastRefusal).find(c.refusal), std::string::npos) << fast.stats.lastRefusal;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    FastForward, PollLoops,
    testing::Values(
        LoopCase{"counting_up_finds_the_byte", "poll_receiver", {{300'000, 'Z'}}, {}, 0, nullptr},
        LoopCase{"counting_up_runs_out", "poll_receiver", {{800'001, 'Z'}}, {}, 0, nullptr},
        LoopCase{"counting_down_in_another_register", "poll_called_down", {{60'000, 'Y'}}, {}, 0, nullptr},
        LoopCase{"counting_down_runs_out", "poll_called_down", {{100'001, 'Y'}}, {}, 0, nullptr},
        LoopCase{"another_status_bit_on_the_timed_link", "poll_overrun", {}, {'A', 'B'}, 5'000'000'000, nullptr},
        LoopCase{"a_store_in_the_loop", "poll_storing", {{3'000, 'X'}}, {}, 0, "a store"},
        LoopCase{"a_data_register_read", "poll_data_register", {}, {'D'}, 500'000'000, "effects"},
        LoopCase{"a_second_peripheral", "poll_two_peripherals", {{3'000, 'X'}}, {}, 0, "may change or has effects"},
        LoopCase{"a_read_of_ram", "poll_reading_ram", {{3'000, 'X'}}, {}, 0, "may change"},
        LoopCase{"a_counter_that_leaves_more_behind", "poll_counter_escapes", {{3'000, 'X'}}, {}, 0,
                 "not a simple counter"}),
    [](const testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

// A breakpoint inside the loop must see every pass: the loop runs on the CPU.
TEST(FastForward, ABreakpointInsideTheLoopSeesEveryPass) {
    HaltCounter debugger;
    MachineOptions options;
    options.debugger = &debugger;
    FixtureMachine f(options);
    f.machine.usart1().write(Usart::CR1, 2, Usart::UE | Usart::RE);
    f.machine.usart1().connect(std::make_shared<PollPacedSource>(std::initializer_list<PollPacedSource::Arrival>{{500, 'B'}}));
    ASSERT_TRUE(f.machine.debug()->addBreakpoint(f.machine.symbolAddress("status_flag") & ~1u));
    EXPECT_EQ(f.run("poll_called_down"), std::uint32_t{'B'});
    EXPECT_EQ(debugger.halts, 501u) << "500 polls that found nothing and the one that found the byte";
    EXPECT_EQ(f.machine.pollFastForward()->stats().passes, 0u);
}

}  // namespace
}  // namespace beamdraw::emu::test
