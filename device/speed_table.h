// The processor speeds the host offers through Host_SelectSpeed(eSpeed), each a clock
// set-up (the RCC CFGR value the host writes) from the board's 8 MHz crystal (HSE).
//
//   eSpeed                 SYSCLK   source          HCLK (AHB)  PCLK1 (APB1)  PCLK2 (APB2)  CFGR
//   1 SPEED_VERY_LOW        8 MHz   HSE             8 MHz /1    8 MHz /1      8 MHz /1      0x00000001
//   2 SPEED_LOW            24 MHz   PLL HSE x3     24 MHz /1   24 MHz /1     24 MHz /1      0x00050002
//   3 SPEED_MEDIUM         36 MHz   PLL HSE/2 x9   36 MHz /1   36 MHz /1     36 MHz /1      0x001F0002
//   4 SPEED_HIGH           48 MHz   PLL HSE x6     48 MHz /1   24 MHz /2     48 MHz /1      0x00110402
//   5 SPEED_VERY_HIGH      72 MHz   PLL HSE x9     72 MHz /1   36 MHz /2     72 MHz /1      0x001D0402
//
// APB1 is divided where SYSCLK would exceed its 36 MHz limit. Any other eSpeed value is
// refused: the clock stays as it is and the call is noted as refused in the call record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace beamdraw::device {

struct SpeedSetting {
    std::uint32_t speed;  // the eSpeed value
    std::string_view name;
    std::uint32_t rccCfgr;
    std::uint32_t sysclkHz;
};

// The setting for an eSpeed value, if the host offers that speed.
std::optional<SpeedSetting> speedSetting(std::uint32_t speed);

}  // namespace beamdraw::device
