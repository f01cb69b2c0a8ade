// Benchmarks of calls into the image run them as the simulator does: all in one start of the
// CPU (a start per call would time the start and leave translated code behind each time).
// One call per iteration of the benchmark's loop.
#pragma once

#include "emu/machine/machine.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <optional>

namespace beamdraw::bench {

class IterationCycle final : public emu::CallCycle {
public:
    // before: readies the next call and gives it; after: sees each call's result.
    IterationCycle(benchmark::State& state, std::function<emu::GuestCall()> before,
                   std::function<void(std::uint32_t)> after = {})
        : state_(state), before_(std::move(before)), after_(std::move(after)) {}

    std::optional<emu::GuestCall> next(std::optional<std::uint32_t> result) override {
        if (result && after_) after_(*result);
        if (!state_.KeepRunning()) return std::nullopt;
        return before_();
    }

    // Runs the benchmark's loop on the machine.
    void run(emu::Machine& machine) { machine.run(*this); }

private:
    benchmark::State& state_;
    std::function<emu::GuestCall()> before_;
    std::function<void(std::uint32_t)> after_;
};

}  // namespace beamdraw::bench
