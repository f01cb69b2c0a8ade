#include "rcc.h"

namespace {

constexpr u32 kOscillatorHz = 8000000u;  // HSI and the board's HSE crystal

constexpr u32 CFGR_SWS_Pos = 2, CFGR_HPRE_Pos = 4, CFGR_PPRE1_Pos = 8, CFGR_PPRE2_Pos = 11;
constexpr u32 CFGR_PLLSRC = 1u << 16, CFGR_PLLXTPRE = 1u << 17, CFGR_PLLMUL_Pos = 18;

// Right shifts for the AHB prescaler field HPRE (0xxx is /1, then /2 ... /512, no /32).
constexpr u8 kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Right shifts for the APB prescaler fields PPRE1/PPRE2 (0xx is /1, then /2 ... /16).
constexpr u8 kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

u32 SystemClock(u32 cfgr) {
    switch ((cfgr >> CFGR_SWS_Pos) & 3u) {
    case 1:  // HSE
        return kOscillatorHz;
    case 2: {  // PLL
        u32 mul = ((cfgr >> CFGR_PLLMUL_Pos) & 0xFu) + 2u;
        if (mul > 16u) mul = 16u;
        u32 in = kOscillatorHz / 2u;  // HSI/2
        if (cfgr & CFGR_PLLSRC) in = (cfgr & CFGR_PLLXTPRE) ? kOscillatorHz / 2u : kOscillatorHz;
        return in * mul;
    }
    default:  // HSI
        return kOscillatorHz;
    }
}

}  // namespace

extern "C" {

void RCC_APB2PeriphClockCmd(u32 RCC_APB2Periph, FunctionalState NewState) {
    if (NewState != DISABLE)
        RCC->APB2ENR |= RCC_APB2Periph;
    else
        RCC->APB2ENR &= ~RCC_APB2Periph;
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks) {
    const u32 cfgr = RCC->CFGR;
    RCC_Clocks->SYSCLK_Frequency = SystemClock(cfgr);
    RCC_Clocks->HCLK_Frequency = RCC_Clocks->SYSCLK_Frequency >> kAhbShift[(cfgr >> CFGR_HPRE_Pos) & 0xFu];
    RCC_Clocks->PCLK1_Frequency = RCC_Clocks->HCLK_Frequency >> kApbShift[(cfgr >> CFGR_PPRE1_Pos) & 7u];
    RCC_Clocks->PCLK2_Frequency = RCC_Clocks->HCLK_Frequency >> kApbShift[(cfgr >> CFGR_PPRE2_Pos) & 7u];
}

}  // extern "C"
