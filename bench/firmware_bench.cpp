// What the real image costs per handler call, in instructions executed (repeatable) and
// in wall time through the emulator: an idle call, one call per command kind, the
// initialisation, and an overlong command.
#include "emu/machine/machine.h"
#include "emu/link/poll_paced_source.h"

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

// Runs `call` once per iteration; the counter is the instructions of the last one.
template <typename Call>
void countInstructions(benchmark::State& state, Machine& machine, Call call) {
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        const auto before = machine.instructions();
        benchmark::DoNotOptimize(call());
        instructions = machine.instructions() - before;
    }
    state.counters["instructions"] = static_cast<double>(instructions);
}

// One handler call that receives `command` and its NUL (bytes back to back) and draws it.
void handlerCall(benchmark::State& state, const std::string& command) {
    QuietHost host;
    Machine machine(image(), host);
    auto rx = std::make_shared<PollPacedSource>();
    machine.usart1().connect(rx);
    machine.callInit();
    countInstructions(state, machine, [&] {
        rx->pushText(command, 0, true);
        return machine.callHandler();
    });
    state.counters["bytes"] = static_cast<double>(command.size() + 1);
}

void BM_IdleCall(benchmark::State& state) {
    QuietHost host;
    Machine machine(image(), host);
    machine.callInit();
    countInstructions(state, machine, [&] { return machine.callHandler(); });
}
BENCHMARK(BM_IdleCall);

void BM_Initialisation(benchmark::State& state) {
    QuietHost host;
    Machine machine(image(), host);
    countInstructions(state, machine, [&] { return machine.callInit(); });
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

