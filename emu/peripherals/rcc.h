// Reset and clock control (RCC at 0x40021000).
//
// CR's ready bits follow their enables at once (HSIRDY/HSION, HSERDY/HSEON, PLLRDY/PLLON)
// and CFGR's SWS follows SW: nothing waits for an oscillator to settle. The clocks are
// decoded from CFGR with both oscillators at 8 MHz, in integer arithmetic as the chip's
// prescalers divide. The other registers are plain storage with their reset values.
#pragma once

#include "emu/peripherals/peripheral.h"

#include <array>
#include <functional>
#include <vector>

namespace beamdraw::emu {

class Rcc : public Peripheral {
public:
    static constexpr std::uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
                                   AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24;
    // APB2ENR bits.
    static constexpr std::uint32_t AFIOEN = 1u << 0, IOPAEN = 1u << 2, IOPDEN = 1u << 5, USART1EN = 1u << 14;
    static constexpr std::uint32_t kOscillatorHz = 8'000'000;  // HSI, and the board's HSE crystal

    Rcc();

    std::string_view name() const override { return "RCC"; }
    void reset() override;

    std::uint32_t sysclkHz() const;
    std::uint32_t hclkHz() const;
    std::uint32_t pclk2Hz() const;

    // The host's own write (TaveloOS selecting a speed): same effect as the CPU's, without
    // the CPU and without the register-access observers. Throws RegisterAccessError for a
    // value the register does not take.
    void hostWrite(std::uint32_t offset, std::uint32_t value);
    std::uint32_t value(std::uint32_t offset) const { return registers_.at(offset / 4); }

    // Called after every write to CR or CFGR: the system clock may have changed.
    void onClockChange(std::function<void()> observer);

    // The registers, for a machine's snapshot (observers are not told: the clock is restored
    // beside them).
    using State = std::array<std::uint32_t, 10>;
    State state() const { return registers_; }
    void restore(const State& state) { registers_ = state; }

protected:
    std::uint32_t readRegister(std::uint32_t offset) override;
    void writeRegister(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
    // Reads change nothing: a ready bit follows its enable at once.
    std::optional<ReadRepeat> repeatRegister(std::uint32_t offset) override { return ReadRepeat{readRegister(offset)}; }

private:
    std::array<std::uint32_t, 10> registers_{};
    std::vector<std::function<void()>> clockObservers_;
};

}  // namespace beamdraw::emu
