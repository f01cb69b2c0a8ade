// USART (RM0008 chapter 27): asynchronous set-up, IrDA SIR mode and polled reception.
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each register is 16 bits wide at a 32-bit stride.
typedef struct {
    volatile u16 SR;
    u16 RESERVED0;
    volatile u16 DR;
    u16 RESERVED1;
    volatile u16 BRR;
    u16 RESERVED2;
    volatile u16 CR1;
    u16 RESERVED3;
    volatile u16 CR2;
    u16 RESERVED4;
    volatile u16 CR3;
    u16 RESERVED5;
    volatile u16 GTPR;
    u16 RESERVED6;
} USART_TypeDef;

#define USART1 ((USART_TypeDef *)USART1_BASE)

// SR flags.
#define USART_FLAG_ORE ((u16)0x0008)
#define USART_FLAG_RXNE ((u16)0x0020)

// Initialisation record: each 16-bit field holds its register bits in register position.
typedef struct {
    u32 USART_BaudRate;
    u16 USART_WordLength;           // CR1 M
    u16 USART_StopBits;             // CR2 STOP
    u16 USART_Parity;               // CR1 PCE, PS
    u16 USART_Mode;                 // CR1 RE, TE
    u16 USART_HardwareFlowControl;  // CR3 RTSE, CTSE
} USART_InitTypeDef;

#define USART_WordLength_8b ((u16)0x0000)
#define USART_StopBits_1 ((u16)0x0000)
#define USART_Parity_No ((u16)0x0000)
#define USART_Mode_Rx ((u16)0x0004)
#define USART_Mode_Tx ((u16)0x0008)
#define USART_HardwareFlowControl_None ((u16)0x0000)
#define USART_IrDAMode_Normal ((u16)0x0000)
#define USART_IrDAMode_LowPower ((u16)0x0004)

// Merges the record into CR1 (M, PCE, PS, TE, RE), CR2 (STOP) and CR3 (RTSE, CTSE),
// leaving every other bit, and writes BRR for the baud rate at the PCLK2 now in force.
void USART_Init(USART_TypeDef *USARTx, USART_InitTypeDef *USART_InitStruct);
void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState);  // CR1 UE
void USART_SetPrescaler(USART_TypeDef *USARTx, u8 USART_Prescaler);  // GTPR PSC; GT kept
void USART_IrDAConfig(USART_TypeDef *USARTx, u16 USART_IrDAMode);  // CR3 IRLP
void USART_IrDACmd(USART_TypeDef *USARTx, FunctionalState NewState);  // CR3 IREN
// SET when the SR bit(s) in USART_FLAG are set; reading leaves the flags as they are.
FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, u16 USART_FLAG);
// The low 9 bits of DR; reading DR takes the byte out of the receiver (clears RXNE).
u16 USART_ReceiveData(USART_TypeDef *USARTx);

#ifdef __cplusplus
}
#endif
