// What the real image costs per handler call, in instructions executed (repeatable) and
// in wall time through the emulator: an idle call, one call per command kind, the
// initialisation, and an overlong command. The calls run one after another in one start of
// the CPU, as the simulator runs them.
#include "emu/link/poll_paced_source.h"
#include "emu/machine/machine.h"
#include "iteration_cycle.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace beamdraw::emu {
namespace {

class QuietHost : public HostServices {
public:
    std::uint32_t call(const ServiceCall&, GuestMemory&) override { return 0; }
};

ElfImage& image() {
    static ElfImage elf = ElfImage::load(std::string(BEAMDRAW_FIRMWARE_DIR) + "/Beamdraw.elf");
    return elf;
}

// Runs one call of `entry` per iteration (`before` readies it); the counter is the
// instructions of the last one.
void countInstructions(benchmark::State& state, Machine& machine, std::uint32_t entry,
                       const std::function<void()>& before = {}) {
    bench::IterationCycle cycle(state, [&] {
        if (before) before();
        return GuestCall{entry, {}};
    });
    cycle.run(machine);
    state.counters["instructions"] = static_cast<double>(machine.lastCallInstructions());
}

// One handler call that receives `command` and its NUL (bytes back to back) and draws it.
void handlerCall(benchmark::State& state, const std::string& command) {
    QuietHost host;
    Machine machine(image(), host);
    auto rx = std::make_shared<PollPacedSource>();
    machine.usart1().connect(rx);
    machine.callInit();
    countInstructions(state, machine, machine.descriptor().handlerEntry, [&] { rx->pushText(command, 0, true); });
    state.counters["bytes"] = static_cast<double>(command.size() + 1);
}

void BM_IdleCall(benchmark::State& state) {
    QuietHost host;
    Machine machine(image(), host);
    machine.callInit();
    countInstructions(state, machine, machine.descriptor().handlerEntry);
}
BENCHMARK(BM_IdleCall);

void BM_Initialisation(benchmark::State& state) {
    QuietHost host;
    Machine machine(image(), host);
    countInstructions(state, machine, machine.descriptor().initEntry);
}
BENCHMARK(BM_Initialisation);

BENCHMARK_CAPTURE(handlerCall, Empty, std::string());
BENCHMARK_CAPTURE(handlerCall, ClearLCD, std::string("ClearLCD"));
BENCHMARK_CAPTURE(handlerCall, Print, std::string("Print(10,20,Hello)"));
BENCHMARK_CAPTURE(handlerCall, Line, std::string("LineRED(10,20,100,050)"));
BENCHMARK_CAPTURE(handlerCall, PixelSeven, std::string("PixelBLUE(7,0,0,1,2,3,4,5,6,7,8,9,1,2,3,4,5)"));
BENCHMARK_CAPTURE(handlerCall, LongestMessage, std::string("Print(1,2,") + std::string(30, 'x') + ")");
BENCHMARK_CAPTURE(handlerCall, Overlong1500, std::string(1500, 'a'));

}  // namespace
}  // namespace beamdraw::emu
