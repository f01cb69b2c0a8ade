// The clock controller: clock frequencies decoded from CFGR, ready bits, reset values, and
// the notice the virtual clock relies on.
#include "emu/peripherals/rcc.h"

#include <gtest/gtest.h>

namespace beamdraw::emu {
namespace {

// Decodes CFGR values into the system, AHB and APB2 clocks, then checks what happens around that
// decoding: reset values, ready bits, change notices and refused accesses. Values enter either
// through write() and read(), which take an offset and a width, or through hostWrite() and
// value(), which work on a whole register. Every test builds its own Rcc, so none depends on the
// order in which they run.
struct ClockCase {
    const char* name;
    std::uint32_t cfgr;
    std::uint32_t sysclk, hclk, pclk2;
};

class RccClocks : public testing::TestWithParam<ClockCase> {};

TEST_P(RccClocks, DecodesCfgr) {
    const ClockCase& c = GetParam();
    Rcc rcc;
    // hostWrite() puts the whole word in at once; the three frequencies are then computed from
    // that one register.
    rcc.hostWrite(Rcc::CFGR, c.cfgr);
    EXPECT_EQ(rcc.sysclkHz(), c.sysclk);
    EXPECT_EQ(rcc.hclkHz(), c.hclk);
    EXPECT_EQ(rcc.pclk2Hz(), c.pclk2);
    EXPECT_EQ((rcc.value(Rcc::CFGR) >> 2) & 3, c.cfgr & 3) << "SWS follows SW";
}

// Fields of CFGR at their bit positions. The helpers only shift, so a case passes the raw field
// code, not the factor: pllmul(7) means times 9, hpre(8) means divide by 2.
constexpr std::uint32_t SW_HSE = 1, SW_PLL = 2, PLLSRC = 1u << 16, PLLXTPRE = 1u << 17;
constexpr std::uint32_t pllmul(std::uint32_t field) { return field << 18; }
constexpr std::uint32_t hpre(std::uint32_t field) { return field << 4; }
constexpr std::uint32_t ppre1(std::uint32_t field) { return field << 8; }
constexpr std::uint32_t ppre2(std::uint32_t field) { return field << 11; }

// Each frequency derives from the one before it, with integer division: 8 MHz / 512 = 15,625 Hz,
// and 15,625 / 16 = 976.56, expected as 976.
INSTANTIATE_TEST_SUITE_P(
    Rcc, RccClocks,
    testing::Values(
        ClockCase{"reset_hsi", 0, 8'000'000, 8'000'000, 8'000'000},
        ClockCase{"hse", SW_HSE, 8'000'000, 8'000'000, 8'000'000},
        ClockCase{"pll_hse_x9_72mhz", SW_PLL | PLLSRC | pllmul(7) | ppre1(4), 72'000'000, 72'000'000, 72'000'000},
        ClockCase{"pll_72mhz_apb2_half", SW_PLL | PLLSRC | pllmul(7) | ppre1(4) | ppre2(4), 72'000'000,
                  72'000'000, 36'000'000},
        ClockCase{"pll_72mhz_ahb_half", SW_PLL | PLLSRC | pllmul(7) | hpre(8), 72'000'000, 36'000'000, 36'000'000},
        ClockCase{"pll_half_hse_x9_36mhz", SW_PLL | PLLSRC | PLLXTPRE | pllmul(7), 36'000'000, 36'000'000,
                  36'000'000},
        ClockCase{"pll_hsi_half_x16", SW_PLL | pllmul(14), 64'000'000, 64'000'000, 64'000'000},
        ClockCase{"pllmul_15_is_capped_at_16", SW_PLL | pllmul(15), 64'000'000, 64'000'000, 64'000'000},
        ClockCase{"pllmul_0_is_x2", SW_PLL | PLLSRC | pllmul(0), 16'000'000, 16'000'000, 16'000'000},
        ClockCase{"pll_configured_but_not_selected", PLLSRC | pllmul(7), 8'000'000, 8'000'000, 8'000'000},
        ClockCase{"ahb_below_8_divides_by_1", hpre(7) | ppre2(3), 8'000'000, 8'000'000, 8'000'000},
        ClockCase{"ahb_512_apb2_16", hpre(15) | ppre2(7), 8'000'000, 15'625, 976},
        ClockCase{"ahb_64_apb2_2", hpre(12) | ppre2(4), 8'000'000, 125'000, 62'500}),
    [](const testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

TEST(Rcc, ResetValues) {
    Rcc rcc;
    // A non-zero value first, so that the zero expected below proves reset() cleared it.
    rcc.hostWrite(Rcc::APB2ENR, 0x4025);
    rcc.reset();
    const std::pair<std::uint32_t, std::uint32_t> expected[] = {
        {Rcc::CR, 0x00000083},   {Rcc::CFGR, 0},    {Rcc::CIR, 0},     {Rcc::APB2RSTR, 0}, {Rcc::APB1RSTR, 0},
        {Rcc::AHBENR, 0x14},     {Rcc::APB2ENR, 0}, {Rcc::APB1ENR, 0}, {Rcc::BDCR, 0},     {Rcc::CSR, 0x0C000000}};
    for (auto [offset, value] : expected) EXPECT_EQ(rcc.read(offset, 4), value) << rcc.registerName(offset);
}

TEST(Rcc, ReadyBitsFollowTheirEnables) {
    Rcc rcc;
    constexpr std::uint32_t HSION = 1, HSIRDY = 2, HSEON = 1u << 16, HSERDY = 1u << 17, PLLON = 1u << 24,
                            PLLRDY = 1u << 25;
    // HSION is left out of this write, so HSIRDY must read 0 although it is written as 1.
    rcc.write(Rcc::CR, 4, HSEON | PLLON | HSIRDY);  // ready bits cannot be written
    EXPECT_EQ(rcc.read(Rcc::CR, 4) & (HSION | HSIRDY | HSEON | HSERDY | PLLON | PLLRDY),
              HSEON | HSERDY | PLLON | PLLRDY);
    // Offset 3 covers bits 24 to 31, where PLLON is; HSEON, bit 16, lies in the byte below.
    rcc.write(Rcc::CR + 3, 1, 0);  // byte write: PLL off, HSE untouched
    EXPECT_EQ(rcc.read(Rcc::CR, 4) & (HSERDY | PLLRDY), HSERDY);
}

TEST(Rcc, TellsObserversWhenTheClockMayHaveChanged) {
    Rcc rcc;
    std::vector<std::uint32_t> seen;
    // The observer reads the frequency inside the notice, so the new CFGR must already be stored
    // when it is called.
    rcc.onClockChange([&] { seen.push_back(rcc.sysclkHz()); });
    rcc.write(Rcc::APB2ENR, 4, Rcc::USART1EN);
    rcc.write(Rcc::CFGR, 4, SW_PLL | PLLSRC | pllmul(7));
    rcc.hostWrite(Rcc::CFGR, 0);
    // Exactly two entries: the APB2ENR write gives no notice, while hostWrite() gives one just as
    // write() does.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{72'000'000, 8'000'000}));
}

TEST(Rcc, RefusesWhatTheChipRefuses) {
    Rcc rcc;
    EXPECT_THROW(rcc.write(Rcc::CFGR, 4, 3), RegisterAccessError) << "SW = 11";
    EXPECT_THROW(rcc.hostWrite(Rcc::CFGR, 3), RegisterAccessError);
    // Covers both refusals above, as each must leave CFGR at zero.
    EXPECT_EQ(rcc.value(Rcc::CFGR), 0u) << "a refused write changes nothing";
    EXPECT_THROW(rcc.read(0x28, 4), RegisterAccessError) << "no register behind CSR";
    EXPECT_THROW(rcc.read(Rcc::CFGR + 1, 2), RegisterAccessError) << "misaligned";
}

}  // namespace
}  // namespace beamdraw::emu
