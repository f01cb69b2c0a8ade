/*
 * Stores the clock registers and derives the bus frequencies from them on demand. CPU writes and
 * hostWrite() meet in writeRegister(), which fixes up the status bits in CR and CFGR before it
 * calls the clock observers. Each frequency builds on the one before, from sysclkHz() through
 * hclkHz() to pclk2Hz(), with nothing cached, so an observer that asks sees the new setting.
 */
#include "emu/peripherals/rcc.h"

#include <algorithm>

namespace beamdraw::emu {
namespace {

constexpr std::array<std::string_view, 10> kNames{"CR",       "CFGR",   "CIR",     "APB2RSTR", "APB1RSTR",
                                                  "AHBENR",   "APB2ENR", "APB1ENR", "BDCR",     "CSR"};
// CR has to start with HSION and HSIRDY both set, because reset() copies these words without
// passing them through withReadyBits().
constexpr std::array<std::uint32_t, 10> kResetValues{0x00000083, 0, 0, 0, 0, 0x00000014, 0, 0, 0, 0x0C000000};

// CR: HSION, HSIRDY, HSEON, HSERDY, PLLON, PLLRDY; writable: HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON.
constexpr std::uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17,
                        PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr std::uint32_t kCrWritable = HSION | (0x1Fu << 3) | HSEON | (1u << 18) | (1u << 19) | PLLON;
// CFGR: everything but SWS (3:2) and the reserved bits is writable.
constexpr std::uint32_t kCfgrWritable = 0x077FFFF3;

std::uint32_t withReadyBits(std::uint32_t cr) {
    // Ready bits are cleared and rebuilt, so turning an enable off drops its ready bit too.
    // Setting HSEON on 0x00000083 gives 0x00030083.
    cr &= ~(HSIRDY | HSERDY | PLLRDY);
    if (cr & HSION) cr |= HSIRDY;
    if (cr & HSEON) cr |= HSERDY;
    if (cr & PLLON) cr |= PLLRDY;
    return cr;
}

}  // namespace

Rcc::Rcc() : Peripheral(kNames) { reset(); }

void Rcc::reset() { registers_ = kResetValues; }

std::uint32_t Rcc::sysclkHz() const {
    const std::uint32_t cfgr = registers_[CFGR / 4];
    switch ((cfgr >> 2) & 3) {
    case 1:
        return kOscillatorHz;  // HSE
    case 2: {
        const bool fromHse = cfgr & (1u << 16);
        const bool hseHalved = cfgr & (1u << 17);
        // The PLL gets 8 MHz only from the unhalved HSE; the halved HSE and the HSI both give 4
        // MHz.
        const std::uint32_t input = fromHse && !hseHalved ? kOscillatorHz : kOscillatorHz / 2;
        // Field 7 means times 9, so an 8 MHz input gives 72 MHz. Field 15 would give 17 and is
        // capped at 16.
        const std::uint32_t multiplier = std::min<std::uint32_t>(((cfgr >> 18) & 0xF) + 2, 16);
        return input * multiplier;
    }
    default:
        return kOscillatorHz;  // HSI
    }
}

std::uint32_t Rcc::hclkHz() const {
    // The table skips a shift of 5, as there is no /32 step: HPRE 12 shifts by 6, which is /64.
    static constexpr std::array<unsigned, 8> kShift{1, 2, 3, 4, 6, 7, 8, 9};  // HPRE 8..15: /2 .. /512
    const std::uint32_t hpre = (registers_[CFGR / 4] >> 4) & 0xF;
    return hpre < 8 ? sysclkHz() : sysclkHz() >> kShift[hpre - 8];
}

std::uint32_t Rcc::pclk2Hz() const {
    const std::uint32_t ppre2 = (registers_[CFGR / 4] >> 11) & 7;  // 4..7: /2 .. /16
    return ppre2 < 4 ? hclkHz() : hclkHz() >> (ppre2 - 3);
}

void Rcc::hostWrite(std::uint32_t offset, std::uint32_t value) {
    // Called for its exception: it stops an offset past the last register before writeRegister()
    // indexes the array with it.
    registerName(offset);
    if (offset % 4 != 0) refuse(offset, "a host write must name a whole register");
    writeRegister(offset, value, 0xFFFFFFFF);
}

void Rcc::onClockChange(std::function<void()> observer) { clockObservers_.push_back(std::move(observer)); }

std::uint32_t Rcc::readRegister(std::uint32_t offset) { return registers_[offset / 4]; }

void Rcc::writeRegister(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
    std::uint32_t& reg = registers_[offset / 4];
    switch (offset) {
    case CR:
        reg = withReadyBits(merge(reg, value, mask, kCrWritable));
        break;
    case CFGR: {
        const std::uint32_t next = merge(reg, value, mask, kCfgrWritable);
        // Tested on the merged value before reg is assigned, so a refused write leaves CFGR as it
        // was and calls no observer.
        if ((next & 3) == 3) refuse(offset, "SW = 11 selects no clock (the chip does not allow it)");
        reg = (next & ~0xCu) | ((next & 3) << 2);  // SWS follows SW
        break;
    }
    default:
        reg = merge(reg, value, mask, 0xFFFFFFFF);
        // Returns rather than breaks, so writes to the other registers skip the clock observers.
        return;
    }
    for (const auto& observer : clockObservers_) observer();
}

}  // namespace beamdraw::emu
