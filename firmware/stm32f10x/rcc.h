// Reset and clock control (RM0008 chapter 7): peripheral clock enables and the clock
// frequencies derived from CFGR.
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile u32 CR;
    volatile u32 CFGR;
    volatile u32 CIR;
    volatile u32 APB2RSTR;
    volatile u32 APB1RSTR;
    volatile u32 AHBENR;
    volatile u32 APB2ENR;
    volatile u32 APB1ENR;
    volatile u32 BDCR;
    volatile u32 CSR;
} RCC_TypeDef;

#define RCC ((RCC_TypeDef *)RCC_BASE)

// APB2ENR bits.
#define RCC_APB2Periph_AFIO 0x0001u
#define RCC_APB2Periph_GPIOA 0x0004u
#define RCC_APB2Periph_GPIOD 0x0020u
#define RCC_APB2Periph_USART1 0x4000u

typedef struct {
    u32 SYSCLK_Frequency;
    u32 HCLK_Frequency;
    u32 PCLK1_Frequency;
    u32 PCLK2_Frequency;
} RCC_ClocksTypeDef;

// Sets (ENABLE) or clears (DISABLE) the given APB2ENR bits; the other bits keep their value.
void RCC_APB2PeriphClockCmd(u32 RCC_APB2Periph, FunctionalState NewState);
// Decodes the clocks in force from CFGR alone, with HSI and HSE both taken as 8 MHz.
void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks);

#ifdef __cplusplus
}
#endif
