// A machine's state between two calls, to go back to: the CPU (its engine's own saved context,
// and the registers for an engine renewed since), RAM and the host's constants, the
// peripherals' registers and counts, the clock, the instruction counts and the pulse to
// come. Taking one copies about 25 KiB; going back copies them again and restores the
// context (well under a microsecond of it).
//
// Not in it: the byte source connected to USART1 and the host services (their owners keep
// their own state), the limits and settings (budget, deadline, pulse), and what the machine
// learnt of the code (blocks, proved loops), which holds for any state. A repeat the idle
// skip had proved is dropped on restore: the calls after it prove their own. Where the poll
// fast-forward stands (the head it watches, the pass of a loop it notes for a block
// observer) is in it: a run from the snapshot then tells an observer the same blocks.
#pragma once

#include "emu/clock/virtual_clock.h"
#include "emu/machine/unicorn_engine.h"
#include "emu/memory/mapped_memory.h"
#include "emu/peripherals/gpio.h"
#include "emu/peripherals/rcc.h"
#include "emu/peripherals/usart.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace beamdraw::emu {

class MachineSnapshot {
public:
    MachineSnapshot() = default;

private:
    friend class Machine;
    struct ContextFree {
        void operator()(uc_context* context) const { uc_context_free(context); }
    };
    std::unique_ptr<uc_context, ContextFree> context_;
    std::uint64_t generation_ = 0;  // the engine the context belongs to
    CpuState cpu_;
    MappedMemory::State memory_;
    Rcc::State rcc_{};
    Gpio::State gpioA_, gpioD_;
    Usart::State usart1_;
    VirtualClock::State clock_;
    std::uint64_t instructions_ = 0, hostInstructions_ = 0, lastCallInstructions_ = 0, nextPulse_ = 0;
    std::uint32_t watchedHead_ = 1, loopHead_ = 1;
    std::pair<std::uint32_t, unsigned> watchedRead_{};
    bool recordingLoop_ = false;
    std::pair<std::uint32_t, std::uint32_t> recordedLoop_{};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> recordedBlocks_;
};

}  // namespace beamdraw::emu
