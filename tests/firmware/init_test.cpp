// Initialisation: clocks, speed request, pin and USART set-up, their order and the
// baud-rate divisor at the clock the host selected.
#include <gtest/gtest.h>

#include <algorithm>

#include "firmware_rig.h"

namespace beamdraw::test {
namespace {

// Index of the first timeline entry that starts with `prefix`, at or after `from`.
std::size_t Find(const std::vector<std::string>& timeline, std::string_view prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < timeline.size(); ++i)
        if (timeline[i].starts_with(prefix)) return i;
    ADD_FAILURE() << "no '" << prefix << "' in the timeline";
    return timeline.size();
}

std::string Dump(const std::vector<std::string>& timeline) {
    std::string out;
    for (const auto& t : timeline) out += "  " + t + "\n";
    return out;
}

TEST(Init, LeavesThePortSetUpAndReturnsContinueCommand) {
    FirmwareRig rig(FirmwareRig::Start::Later);
    auto& m = rig.machine();
    // State the set-up must keep: other clocks on, GT of GTPR, PD8 high, IrDA low power.
    m.rcc().write(0x18, 4, 0x0000000C);   // IOPAEN (port A, the host's) and IOPBEN
    m.usart1().write(0x18, 2, 0x1200);    // GT = 0x12
    m.usart1().write(0x14, 2, 0x0004);    // IRLP
    m.gpioD().write(0x0C, 4, 0xFFFF);     // ODR

    EXPECT_EQ(rig.start(), kMenuContinueCommand);

    EXPECT_EQ(m.rcc().read(0x18, 4), 0x0000402Du);   // + USART1EN, IOPDEN, AFIOEN
    EXPECT_EQ(m.gpioA().read(0x04, 4), 0x444444B4u);  // PA9 AF push-pull 50 MHz, PA10 floating input
    EXPECT_EQ(m.gpioA().read(0x00, 4), 0x44444444u);
    EXPECT_EQ(m.gpioD().read(0x04, 4), 0x44444443u);  // PD8 push-pull 50 MHz
    EXPECT_EQ(m.gpioD().read(0x0C, 4), 0xFEFFu);      // PD8 low, the others as they were
    EXPECT_EQ(m.usart1().read(0x0C, 2), 0x200Cu);     // UE, TE, RE; 8 bits, no parity
    EXPECT_EQ(m.usart1().read(0x10, 2), 0x0000u);     // 1 stop bit
    EXPECT_EQ(m.usart1().read(0x14, 2), 0x0002u);     // IREN, normal mode, no flow control
    EXPECT_EQ(m.usart1().read(0x18, 2), 0x1201u);     // PSC 1, GT kept
    EXPECT_EQ(m.usart1().read(0x08, 2), 0x03A9u);
}

TEST(Init, StepsComeInOrder) {
    FirmwareRig rig(FirmwareRig::Start::Later);
    rig.start();
    const auto& t = rig.timeline();
    SCOPED_TRACE(Dump(t));

    const auto clocks = Find(t, "RCC.APB2ENR=");
    const auto speed = Find(t, "host 176(5)");
    const auto first_usart = Find(t, "USART1.");
    const auto porta = Find(t, "GPIOA.CRH=");
    const auto portd = Find(t, "GPIOD.CRH=");
    const auto divisor = Find(t, "USART1.BRR=");
    const auto enable = Find(t, "USART1.CR1=0x200c");
    const auto prescaler = Find(t, "USART1.GTPR=");
    const auto irda = Find(t, "USART1.CR3=0x2");
    const auto pd8 = Find(t, "GPIOD.BRR=0x100");

    EXPECT_LT(clocks, speed);
    EXPECT_LT(speed, porta);  // the divisor must see the new clock
    EXPECT_LT(porta, portd);
    EXPECT_LT(portd, first_usart);
    EXPECT_LT(divisor, enable);
    EXPECT_LT(enable, prescaler);
    EXPECT_LT(prescaler, irda);
    EXPECT_EQ(pd8, t.size() - 1) << "PD8 goes low last";
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](auto& e) { return e.starts_with("host"); }), 1);
}

struct ClockCase {
    const char* name;
    std::uint32_t cfgr;
    std::uint32_t brr;
};

class Divisor : public ::testing::TestWithParam<ClockCase> {};

TEST_P(Divisor, FitsTheClockInForce) {
    FirmwareRig rig(FirmwareRig::Start::Later, GetParam().cfgr);
    rig.start();
    EXPECT_EQ(rig.machine().usart1().read(0x08, 2), GetParam().brr);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, Divisor,
    ::testing::Values(ClockCase{"Pll72MHz", kCfgr72MHz, 0x3A9},
                      ClockCase{"Apb2Half36MHz", kCfgr72MHz | (4u << 11), 0x1D5},  // PCLK2 = 72 / 2
                      ClockCase{"Hsi8MHz", 0x00000000, 0x068},
                      ClockCase{"Hse8MHz", 0x00000001, 0x068},
                      ClockCase{"HsiHalfPll36MHz", (7u << 18) | 2u, 0x1D5},           // HSI/2 x9
                      ClockCase{"Ahb4Pll48MHz", (4u << 18) | (9u << 4) | 0x10002u, 0x9C},  // HSE x6, AHB /4: 12 MHz
                      // PLLXTPRE halves the crystal before the PLL: 4 MHz x9 = 36 MHz.
                      ClockCase{"HseHalfPll36MHz", (7u << 18) | 0x30002u, 0x1D5},
                      // The AHB divisors from /64 on (HPRE 1100..1111; there is no /32):
                      // 72 MHz / 64 = 1.125 MHz, 1125000 / 76800 = 14.6 -> 0x00F, and so on.
                      ClockCase{"Ahb64", kCfgr72MHz | (12u << 4), 0x00F},
                      ClockCase{"Ahb128", kCfgr72MHz | (13u << 4), 0x007},   // 562.5 kHz: 7.3
                      ClockCase{"Ahb256", kCfgr72MHz | (14u << 4), 0x004},   // 281.25 kHz: 3.7
                      ClockCase{"Ahb512", kCfgr72MHz | (15u << 4), 0x002}),  // 140.625 kHz: 1.8
    [](const auto& info) { return std::string(info.param.name); });

TEST(Init, SecondStartKeepsTheUsartOnWhileItIsConfigured) {
    FirmwareRig rig;
    rig.resetCounts();
    rig.start();
    for (const auto& entry : rig.timeline()) {
        if (!entry.starts_with("USART1.CR1=")) continue;
        const auto value = std::stoul(entry.substr(entry.find('=') + 1), nullptr, 16);
        EXPECT_TRUE(value & 0x2000) << entry << ": UE cleared on a later start";
    }
    EXPECT_EQ(rig.machine().usart1().read(0x08, 2), 0x03A9u);
}

}  // namespace
}  // namespace beamdraw::test
