// A GPIO port: set/reset registers acting on ODR at every access width, IDR, reset values,
// and the accesses it refuses.
#include "emu/peripherals/gpio.h"

#include <gtest/gtest.h>

namespace beamdraw::emu {
namespace {

TEST(Gpio, ResetValues) {
    Gpio port("GPIOD");
    // Each pin has a four-bit field, so 0x44444444 puts all eight pins of a configuration register
    // at 4, floating input.
    for (auto offset : {Gpio::CRL, Gpio::CRH}) EXPECT_EQ(port.read(offset, 4), 0x44444444u);
    for (auto offset : {Gpio::IDR, Gpio::ODR, Gpio::BSRR, Gpio::BRR, Gpio::LCKR}) EXPECT_EQ(port.read(offset, 4), 0u);
}

struct OutputCase {
    const char* name;
    std::uint32_t offset;
    unsigned size;
    std::uint32_t value;
    std::uint32_t odrAfter;  // ODR starts at 0x00F0
};

class GpioOutputs : public testing::TestWithParam<OutputCase> {};

// ODR is preloaded with four set bits so that a case can show bits being set, cleared and left
// alone.
TEST_P(GpioOutputs, ActOnOdr) {
    const OutputCase& c = GetParam();
    Gpio port("GPIOA");
    port.write(Gpio::ODR, 4, 0x00F0);
    port.write(c.offset, c.size, c.value);
    EXPECT_EQ(port.read(Gpio::ODR, 4), c.odrAfter);
    // A write to either register acts on ODR at once and leaves nothing to read back.
    EXPECT_EQ(port.read(Gpio::BSRR, 4), 0u);
    EXPECT_EQ(port.read(Gpio::BRR, 4), 0u);
}

// The low half of BSRR sets pins and the high half resets them. 0x00300000 clears bits 4 and 5,
// turning 0x00F0 into 0x00C0, while 0x00100010 names pin 4 in both halves and leaves it set.
// Narrow writes act on the bits they cover: the halfword 0x0080 at BSRR + 2 resets pin 7, giving
// 0x0070.
INSTANTIATE_TEST_SUITE_P(
    Gpio, GpioOutputs,
    testing::Values(OutputCase{"bsrr_sets_low_half", Gpio::BSRR, 4, 0x0101, 0x01F1},
                    OutputCase{"bsrr_resets_high_half", Gpio::BSRR, 4, 0x00300000, 0x00C0},
                    OutputCase{"bsrr_set_wins_over_reset", Gpio::BSRR, 4, 0x00100010, 0x00F0},
                    OutputCase{"bsrr_upper_halfword_resets", Gpio::BSRR + 2, 2, 0x0080, 0x0070},
                    OutputCase{"bsrr_byte_sets_pin_8", Gpio::BSRR + 1, 1, 0x01, 0x01F0},
                    OutputCase{"brr_clears", Gpio::BRR, 4, 0x0110, 0x00E0},
                    OutputCase{"brr_ignores_upper_half", Gpio::BRR, 4, 0xFFFF0000, 0x00F0},
                    OutputCase{"odr_byte_write_keeps_other_byte", Gpio::ODR + 1, 1, 0xAB, 0xABF0}),
    [](const testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

TEST(Gpio, IdrShowsInputsOnInputPinsAndOdrOnOutputPins) {
    Gpio port("GPIOA");
    port.write(Gpio::CRH, 4, 0x444444B4);  // pin 9 alternate-function output, the rest inputs
    port.setInputs(0x0600);                // pins 9 and 10 driven high from outside
    port.write(Gpio::ODR, 4, 0);
    // Pin 9 is an output, so it shows its ODR bit, 0, although it is driven high from outside;
    // only input pin 10 shows up, as 0x0400.
    EXPECT_EQ(port.read(Gpio::IDR, 4), 0x0400u);
    port.write(Gpio::BSRR, 4, 1u << 9);
    EXPECT_EQ(port.read(Gpio::IDR, 4), 0x0600u);
    // CRH starts at pin 8, so pin 9 is the second nibble from the right in 0x444444B4, which is B.
    EXPECT_EQ(port.pinConfiguration(9), 0xBu);
    EXPECT_EQ(port.pinConfiguration(10), 0x4u);
}

TEST(Gpio, RefusesWritesToIdrAndRegistersItLacks) {
    Gpio port("GPIOA");
    EXPECT_THROW(port.write(Gpio::IDR, 4, 1), RegisterAccessError);
    EXPECT_THROW(port.read(0x1C, 4), RegisterAccessError);
    EXPECT_THROW(port.write(Gpio::ODR + 2, 4, 1), RegisterAccessError) << "misaligned word";
    EXPECT_THROW(port.read(Gpio::ODR, 3), RegisterAccessError);
    try {
        port.read(0x3FC, 4);
    } catch (const RegisterAccessError& e) {
        EXPECT_NE(std::string(e.what()).find("GPIOA offset 0x3FC"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace beamdraw::emu
