// Beamdraw's entry points and shared state, as the start-up module sees them.
#pragma once

#include "tavelo_api.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const char Application_Name[9];  // menu title, "Beamdraw"
extern char gCommand[1100];             // command being received; text up to its NUL
extern u32 gNext;                       // index of the next byte of gCommand to fill

MENU_code Application_Ini(void);
MENU_code Application_Handler(void);
MENU_code MsgVersion(void);
void IRDA_GPIO_Configuration(void);
void IRDA_USART_Configuration(void);

#ifdef __cplusplus
}
#endif
