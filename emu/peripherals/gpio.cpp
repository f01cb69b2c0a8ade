/*
 * Keeps a port as seven stored words plus the levels driven from outside. Accesses arrive from the
 * base class as whole-register operations with a byte mask. An IDR read is composed on the spot
 * from the inputs, ODR and the pin modes in CRL and CRH, while BSRR and BRR writes change only ODR
 * and leave their own slots untouched.
 */
#include "emu/peripherals/gpio.h"

#include <stdexcept>

namespace beamdraw::emu {
namespace {

constexpr std::array<std::string_view, 7> kNames{"CRL", "CRH", "IDR", "ODR", "BSRR", "BRR", "LCKR"};

}  // namespace

Gpio::Gpio(std::string name) : Peripheral(kNames), name_(std::move(name)) { reset(); }

void Gpio::reset() {
    // 0x44444444 gives each pin the field 4 (CNF 01, MODE 00), so outputPins() is 0 after a reset.
    registers_ = {0x44444444, 0x44444444, 0, 0, 0, 0, 0};
    inputs_ = 0;
}

std::uint32_t Gpio::pinConfiguration(unsigned pin) const {
    if (pin > 15) throw std::out_of_range(name_ + ": a port has pins 0..15, not " + std::to_string(pin));
    const std::uint32_t control = registers_[pin < 8 ? CRL / 4 : CRH / 4];
    // Pin 10 is read from CRH with a shift of 4 * 2 = 8.
    return (control >> (4 * (pin % 8))) & 0xF;
}

std::uint32_t Gpio::outputPins() const {
    std::uint32_t pins = 0;
    for (unsigned pin = 0; pin < 16; ++pin)
        if (pinConfiguration(pin) & 3) pins |= 1u << pin;
    return pins;
}

std::uint32_t Gpio::readRegister(std::uint32_t offset) {
    switch (offset) {
    case IDR: {
        const std::uint32_t outputs = outputPins();
        return (inputs_ & ~outputs) | (registers_[ODR / 4] & outputs);
    }
    case BSRR:
    case BRR:
        return 0;
    default:
        return registers_[offset / 4];
    }
}

void Gpio::writeRegister(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
    std::uint32_t& odr = registers_[ODR / 4];
    value &= mask;
    switch (offset) {
    case IDR:
        // refuse() throws, so control cannot fall through into the ODR case.
        refuse(offset, "IDR is read-only");
    case ODR:
        odr = merge(odr, value, mask, 0xFFFF);
        break;
    case BSRR:  // a set bit wins over a reset bit of the same pin
        odr = ((odr & ~(value >> 16)) | value) & 0xFFFF;
        break;
    case BRR:
        odr &= ~value & 0xFFFF;
        break;
    case LCKR:
        registers_[offset / 4] = merge(registers_[offset / 4], value, mask, 0x1FFFF);
        break;
    default:
        registers_[offset / 4] = merge(registers_[offset / 4], value, mask, 0xFFFFFFFF);
    }
}

}  // namespace beamdraw::emu
