// A general-purpose I/O port (GPIOA at 0x40010800, GPIOD at 0x40011400).
//
// IDR shows the host-driven input levels on input pins and ODR on output pins (MODE not 00).
// BSRR and BRR act on ODR and read as 0; IDR takes no writes. LCKR is storage only: the
// lock sequence is not modelled.
#pragma once

#include "emu/peripherals/peripheral.h"

#include <array>
#include <string>

namespace beamdraw::emu {

class Gpio : public Peripheral {
public:
    static constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14,
                                   LCKR = 0x18;

    explicit Gpio(std::string name);

    std::string_view name() const override { return name_; }
    void reset() override;

    std::uint32_t value(std::uint32_t offset) const { return registers_.at(offset / 4); }
    // The 4-bit configuration field (CNF 3:2, MODE 1:0) of pin 0..15.
    std::uint32_t pinConfiguration(unsigned pin) const;
    bool outputHigh(unsigned pin) const { return (registers_[ODR / 4] >> pin) & 1u; }
    // Levels the outside world drives on the pins (seen in IDR on input pins).
    void setInputs(std::uint16_t levels) { inputs_ = levels; }

    // The registers and inputs, for a machine's snapshot.
    struct State {
        std::array<std::uint32_t, 7> registers{};
        std::uint16_t inputs = 0;
    };
    State state() const { return {registers_, inputs_}; }
    void restore(const State& state) {
        registers_ = state.registers;
        inputs_ = state.inputs;
    }

protected:
    std::uint32_t readRegister(std::uint32_t offset) override;
    void writeRegister(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
    // Reads change nothing, and the inputs change only when the host sets them.
    std::optional<ReadRepeat> repeatRegister(std::uint32_t offset) override { return ReadRepeat{readRegister(offset)}; }

private:
    std::uint32_t outputPins() const;

    std::string name_;
    std::array<std::uint32_t, 7> registers_{};
    std::uint16_t inputs_ = 0;
};

}  // namespace beamdraw::emu
