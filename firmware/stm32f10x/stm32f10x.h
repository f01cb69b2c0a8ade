// STM32F10x basics for Beamdraw's register layer: integer types, the peripheral base
// addresses and the flag/state enumerations the layer's functions take. Register names
// and bit positions follow the reference manual RM0008.
#pragma once

#include <stdint.h>

typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t u8;

typedef enum { DISABLE = 0, ENABLE = 1 } FunctionalState;
typedef enum { RESET = 0, SET = 1 } FlagStatus;

// Memory map (RM0008 section 3.3).
#define PERIPH_BASE 0x40000000u
#define APB2PERIPH_BASE (PERIPH_BASE + 0x10000u)
#define AHBPERIPH_BASE (PERIPH_BASE + 0x20000u)

#define GPIOA_BASE (APB2PERIPH_BASE + 0x0800u)
#define GPIOD_BASE (APB2PERIPH_BASE + 0x1400u)
#define USART1_BASE (APB2PERIPH_BASE + 0x3800u)
#define RCC_BASE (AHBPERIPH_BASE + 0x1000u)
