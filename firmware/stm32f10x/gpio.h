// General-purpose I/O ports (RM0008 chapter 9): pin configuration and output reset.
// The enumerations are held in one byte each, as the initialisation record expects.
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile u32 CRL;
    volatile u32 CRH;
    volatile u32 IDR;
    volatile u32 ODR;
    volatile u32 BSRR;
    volatile u32 BRR;
    volatile u32 LCKR;
} GPIO_TypeDef;

#define GPIOA ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOD ((GPIO_TypeDef *)GPIOD_BASE)

#define GPIO_Pin_8 ((u16)0x0100)
#define GPIO_Pin_9 ((u16)0x0200)
#define GPIO_Pin_10 ((u16)0x0400)

typedef enum : u8 { GPIO_Speed_10MHz = 1, GPIO_Speed_2MHz = 2, GPIO_Speed_50MHz = 3 } GPIOSpeed_TypeDef;

// Low four bits: the pin's CNF:MODE field with MODE 00; bit 4 marks an output mode,
// whose MODE comes from GPIO_Speed; 0x20/0x40 mark pull-down/pull-up inputs.
typedef enum : u8 {
    GPIO_Mode_AIN = 0x00,
    GPIO_Mode_IN_FLOATING = 0x04,
    GPIO_Mode_IPD = 0x28,
    GPIO_Mode_IPU = 0x48,
    GPIO_Mode_Out_OD = 0x14,
    GPIO_Mode_Out_PP = 0x10,
    GPIO_Mode_AF_OD = 0x1C,
    GPIO_Mode_AF_PP = 0x18
} GPIOMode_TypeDef;

typedef struct {
    u16 GPIO_Pin;
    GPIOSpeed_TypeDef GPIO_Speed;
    GPIOMode_TypeDef GPIO_Mode;
} GPIO_InitTypeDef;

// Sets the 4-bit configuration field of every pin in GPIO_Pin; other pins keep theirs.
void GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_InitStruct);
// Drives the given output pins low through BRR.
void GPIO_ResetBits(GPIO_TypeDef *GPIOx, u16 GPIO_Pin);

#ifdef __cplusplus
}
#endif
