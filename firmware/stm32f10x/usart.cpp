/*
 * Programs a USART through read-modify-write of its registers, so each call replaces its own bits
 * and keeps the rest. USART_Init sets the frame format and the baud rate, the latter from the
 * PCLK2 that RCC_GetClocksFreq decodes at that moment. The enable bit and the IrDA bits have their
 * own calls, and reception is polled: test the flag, then read the data.
 */
#include "usart.h"

#include "rcc.h"

namespace {

constexpr u16 CR1_UE = 0x2000, CR1_M = 0x1000, CR1_PCE = 0x0400, CR1_PS = 0x0200;
constexpr u16 CR1_TE = 0x0008, CR1_RE = 0x0004;
constexpr u16 CR2_STOP = 0x3000;
constexpr u16 CR3_CTSE = 0x0200, CR3_RTSE = 0x0100, CR3_IRLP = 0x0004, CR3_IREN = 0x0002;
constexpr u16 GTPR_PSC = 0x00FF;

// BRR for `baud` at `pclk`: USARTDIV in hundredths, truncated, then the mantissa and
// the fraction rounded to the nearest sixteenth.
u16 BaudRateRegister(u32 pclk, u32 baud) {
    // This is 100 * pclk / (16 * baud) reduced by four, which keeps the product within 32 bits up
    // to about 171 MHz. At 72 MHz and 76800 baud it gives 5859, so mantissa 58, fraction 9 and BRR
    // 937.
    const u32 hundredths = (25u * pclk) / (4u * baud);
    const u32 mantissa = hundredths / 100u;
    const u32 fraction = ((hundredths - 100u * mantissa) * 16u + 50u) / 100u;
    // Added, not ORed: a remainder of 99 rounds to fraction 16, which must carry into the
    // mantissa.
    return static_cast<u16>(mantissa * 16u + fraction);
}

}  // namespace

extern "C" {

void USART_Init(USART_TypeDef *USARTx, USART_InitTypeDef *USART_InitStruct) {
    USARTx->CR2 = static_cast<u16>((USARTx->CR2 & ~CR2_STOP) | USART_InitStruct->USART_StopBits);
    USARTx->CR1 = static_cast<u16>((USARTx->CR1 & ~(CR1_M | CR1_PCE | CR1_PS | CR1_TE | CR1_RE)) |
                                   USART_InitStruct->USART_WordLength | USART_InitStruct->USART_Parity |
                                   USART_InitStruct->USART_Mode);
    USARTx->CR3 = static_cast<u16>((USARTx->CR3 & ~(CR3_RTSE | CR3_CTSE)) |
                                   USART_InitStruct->USART_HardwareFlowControl);

    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    USARTx->BRR = BaudRateRegister(clocks.PCLK2_Frequency, USART_InitStruct->USART_BaudRate);
}

void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState) {
    if (NewState != DISABLE)
        USARTx->CR1 = static_cast<u16>(USARTx->CR1 | CR1_UE);
    else
        USARTx->CR1 = static_cast<u16>(USARTx->CR1 & ~CR1_UE);
}

void USART_SetPrescaler(USART_TypeDef *USARTx, u8 USART_Prescaler) {
    USARTx->GTPR = static_cast<u16>((USARTx->GTPR & ~GTPR_PSC) | USART_Prescaler);
}

void USART_IrDAConfig(USART_TypeDef *USARTx, u16 USART_IrDAMode) {
    USARTx->CR3 = static_cast<u16>((USARTx->CR3 & ~CR3_IRLP) | USART_IrDAMode);
}

void USART_IrDACmd(USART_TypeDef *USARTx, FunctionalState NewState) {
    if (NewState != DISABLE)
        USARTx->CR3 = static_cast<u16>(USARTx->CR3 | CR3_IREN);
    else
        USARTx->CR3 = static_cast<u16>(USARTx->CR3 & ~CR3_IREN);
}

FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, u16 USART_FLAG) {
    // With several flags in the mask, one set bit is enough for SET.
    return (USARTx->SR & USART_FLAG) != 0 ? SET : RESET;
}

u16 USART_ReceiveData(USART_TypeDef *USARTx) { return static_cast<u16>(USARTx->DR & 0x01FFu); }

}  // extern "C"
