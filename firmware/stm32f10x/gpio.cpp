#include "gpio.h"

namespace {

constexpr u32 kOutputModeFlag = 0x10u;
constexpr u32 kPullDownFlag = 0x20u;
constexpr u32 kPullUpFlag = 0x40u;

// Rewrites the 4-bit fields of the pins in `pins` (bit n of `pins` for field n) of one
// configuration register.
u32 Configure(u32 reg, u32 pins, u32 field) {
    for (u32 pin = 0; pin < 8u; ++pin) {
        if (pins & (1u << pin)) {
            const u32 shift = pin * 4u;
            reg = (reg & ~(0xFu << shift)) | (field << shift);
        }
    }
    return reg;
}

}  // namespace

extern "C" {

void GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_InitStruct) {
    const u32 mode = GPIO_InitStruct->GPIO_Mode;
    u32 field = mode & 0x0Fu;
    if (mode & kOutputModeFlag) field |= static_cast<u32>(GPIO_InitStruct->GPIO_Speed) & 3u;

    const u32 pins = GPIO_InitStruct->GPIO_Pin;
    if (pins & 0x00FFu) GPIOx->CRL = Configure(GPIOx->CRL, pins & 0xFFu, field);
    if (pins & 0xFF00u) GPIOx->CRH = Configure(GPIOx->CRH, pins >> 8, field);

    // Pull-down and pull-up inputs choose their resistor through the output data bit.
    if (mode & kPullDownFlag) GPIOx->BRR = pins;
    if (mode & kPullUpFlag) GPIOx->BSRR = pins;
}

void GPIO_ResetBits(GPIO_TypeDef *GPIOx, u16 GPIO_Pin) { GPIOx->BRR = GPIO_Pin; }

}  // extern "C"
