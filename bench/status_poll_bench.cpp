// The cost of the firmware's receive wait, 800001 polls of USART1 SR, through the core:
// on the fixture image's copy of the wait loop with each of the core's watch options, with
// the poll fast-forward and without it (exact: every poll on the CPU), and on the real image
// (a handler call that takes one byte and then waits in vain). Also the cost of stores with
// and without the RAM write guard (an idle handler call: firmware_bench). Every benchmark
// runs its calls in one start of the CPU.
#include "common/version.h"
#include "emu/hooks/debug_support.h"
#include "emu/machine/machine.h"
#include "emu/link/poll_paced_source.h"
#include "iteration_cycle.h"

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <iostream>
#include <string_view>

namespace beamdraw::emu {
namespace {

constexpr double kPollsPerWait = 800'001;

class IdleHost : public HostServices {
public:
    std::uint32_t call(const ServiceCall&, GuestMemory&) override { return 0; }
};

void report(benchmark::State& state, const Machine& machine, std::uint64_t startInstructions) {
    const auto instructions = static_cast<double>(machine.instructions() - startInstructions);
    state.counters["instructions_per_s"] = benchmark::Counter(instructions, benchmark::Counter::kIsRate);
    state.counters["polls_per_s"] =
        benchmark::Counter(kPollsPerWait * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["instructions_per_wait"] = instructions / static_cast<double>(state.iterations());
}

// Calls `function` of the image once an iteration, in one start.
void callEach(benchmark::State& state, Machine& machine, std::uint32_t function, std::array<std::uint32_t, 4> arguments = {},
              unsigned argumentCount = 0) {
    bench::IterationCycle cycle(state, [&] { return GuestCall{function | 1, arguments, argumentCount}; },
                                [](std::uint32_t result) { benchmark::DoNotOptimize(result); });
    cycle.run(machine);
}

void fixtureWait(benchmark::State& state, bool guardRamWrites, bool precisePc, bool observed, bool fastForward) {
    IdleHost host;
    MachineOptions options;
    options.guardRamWrites = guardRamWrites;
    options.precisePc = precisePc;
    options.pollFastForward = fastForward;
    Machine machine(ElfImage::load(BEAMDRAW_EMU_FIXTURE_IMAGE), host, options);
    machine.usart1().write(Usart::CR1, 2, Usart::UE | Usart::RE);
    std::uint64_t accesses = 0;
    if (observed) machine.bus().subscribe([&](const RegisterAccess&) { ++accesses; });
    const std::uint32_t wait = machine.symbolAddress("poll_receiver");

    const std::uint64_t start = machine.instructions();
    callEach(state, machine, wait);
    report(state, machine, start);
}

void fixtureStores(benchmark::State& state, bool guardRamWrites) {
    IdleHost host;
    MachineOptions options;
    options.guardRamWrites = guardRamWrites;
    Machine machine(ElfImage::load(BEAMDRAW_EMU_FIXTURE_IMAGE), host, options);
    const std::uint32_t loop = machine.symbolAddress("store_loop");
    constexpr std::uint32_t kStores = 1'000'000;
    callEach(state, machine, loop, {kStores}, 1);
    state.counters["stores_per_s"] =
        benchmark::Counter(double{kStores} * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A debugger attached that never halts: what its hooks (every instruction of flash, every
// RAM access) cost a run.
class IdleDebugger : public Debugger {
public:
    Resume halted(const DebugStop&) override { return Resume::Continue; }
    bool interruptRequested() override { return false; }
};

void fixtureWaitDebugged(benchmark::State& state, bool fastForward) {
    IdleHost host;
    IdleDebugger debugger;
    MachineOptions options;
    options.debugger = &debugger;
    options.pollFastForward = fastForward;
    Machine machine(ElfImage::load(BEAMDRAW_EMU_FIXTURE_IMAGE), host, options);
    machine.usart1().write(Usart::CR1, 2, Usart::UE | Usart::RE);
    const std::uint32_t wait = machine.symbolAddress("poll_receiver");
    const std::uint64_t start = machine.instructions();
    callEach(state, machine, wait);
    report(state, machine, start);
}

std::filesystem::path firmwarePath() { return std::filesystem::path(BEAMDRAW_FIRMWARE_DIR) / "Beamdraw.elf"; }

void firmwareWait(benchmark::State& state, bool fastForward) {
    if (!std::filesystem::exists(firmwarePath())) {
        state.SkipWithError(("no firmware image at " + firmwarePath().string()).c_str());
        return;
    }
    IdleHost host;
    MachineOptions options;
    options.pollFastForward = fastForward;
    Machine machine(ElfImage::load(firmwarePath()), host, options);
    const Descriptor descriptor = machine.descriptor();
    machine.callInit();
    auto source = std::make_shared<PollPacedSource>();
    machine.usart1().connect(source);

    const std::uint64_t start = machine.instructions();
    // Each handler call takes one byte, then waits in vain; before every thousandth the
    // application starts again (an iteration of its own), so the partial command stays
    // inside the buffer.
    unsigned received = 0;
    bench::IterationCycle cycle(state, [&] {
        if (++received == 1000) {
            received = 0;
            return GuestCall{descriptor.initEntry, {}};
        }
        source->push({0, 'A'});
        return GuestCall{descriptor.handlerEntry, {}};
    });
    cycle.run(machine);
    report(state, machine, start);
}

}  // namespace

// Machine defaults: RAM write guard on, PC located from the block, the poll fast-forward on;
// exact: every poll on the CPU.
BENCHMARK_CAPTURE(fixtureWait, defaults, true, false, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fixtureWait, exact, true, false, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fixtureWait, exact_no_write_guard, false, false, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fixtureWait, exact_pc, true, true, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fixtureWait, observed, true, false, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fixtureWait, exact_observed, true, false, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fixtureWaitDebugged, fast_forward, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fixtureWaitDebugged, exact, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fixtureStores, write_guard, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fixtureStores, no_write_guard, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(firmwareWait, fast_forward, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(firmwareWait, exact, false)->Unit(benchmark::kMillisecond);

}  // namespace beamdraw::emu

// Google Benchmark's own main, and --version as every program of the kit answers it.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--version") {
            std::cout << beamdraw::versionLine("beamdraw-bench") << "\n";
            return 0;
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
