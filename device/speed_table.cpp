/*
 * Looks up the RCC CFGR value and SYSCLK for a speed number; a number outside the table gives
 * nullopt, which the caller has to treat as a refusal.
 */
#include "speed_table.h"

#include <array>

namespace beamdraw::device {
namespace {

// RCC CFGR fields.
constexpr std::uint32_t kSwHse = 1;
constexpr std::uint32_t kSwPll = 2;
constexpr std::uint32_t kPpre1Div2 = 4u << 8;
constexpr std::uint32_t kPllSrcHse = 1u << 16;
constexpr std::uint32_t kPllXtpreHalf = 1u << 17;
// The field holds the factor less two, so x9 becomes 7 << 18 = 0x1C0000; with PLL source HSE
// (0x10000), APB1 halved (0x400) and PLL selected (2) that makes 0x1D0402.
constexpr std::uint32_t pllMul(std::uint32_t factor) { return (factor - 2) << 18; }

constexpr std::array kSettings{
    SpeedSetting{1, "SPEED_VERY_LOW", kSwHse, 8'000'000},
    SpeedSetting{2, "SPEED_LOW", pllMul(3) | kPllSrcHse | kSwPll, 24'000'000},
    SpeedSetting{3, "SPEED_MEDIUM", pllMul(9) | kPllXtpreHalf | kPllSrcHse | kSwPll, 36'000'000},
    SpeedSetting{4, "SPEED_HIGH", pllMul(6) | kPllSrcHse | kPpre1Div2 | kSwPll, 48'000'000},
    SpeedSetting{5, "SPEED_VERY_HIGH", pllMul(9) | kPllSrcHse | kPpre1Div2 | kSwPll, 72'000'000},
};

static_assert(kSettings[4].rccCfgr == 0x001D0402);

}  // namespace

std::optional<SpeedSetting> speedSetting(std::uint32_t speed) {
    for (const SpeedSetting& setting : kSettings) {
        if (setting.speed == speed) return setting;
    }
    return std::nullopt;
}

}  // namespace beamdraw::device
