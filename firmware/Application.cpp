// Beamdraw: draws the commands another machine sends over infrared.
//
// TaveloOS calls Application_Ini once per start, then Application_Handler again and
// again. Each handler call polls USART1 for a command (bytes up to a NUL), interprets a
// complete one into drawing calls of the host, and hands the device back to the host's
// menu when the button is pushed.
#include "Application.h"

#include <stdlib.h>
#include <string.h>

#include "stm32f10x/gpio.h"
#include "stm32f10x/rcc.h"
#include "stm32f10x/usart.h"

namespace {

constexpr u32 kCommandSize = 1100;  // gCommand: at most 1099 text bytes and the NUL
constexpr int kWaitBound = 800000;  // polls without a byte after which a wait runs out
constexpr u32 kBaudRate = 76800;

constexpr u32 kWhite = 0xFFFF;  // colour values: RGB 5-6-5 with the two bytes swapped
constexpr u32 kRed = 0x00F8;
constexpr u32 kGreen = 0xE007;
constexpr u32 kBlue = 0x1F00;
constexpr u32 kBlack = 0x0000;

typedef u32 __attribute__((may_alias)) tWord;  // a word that may overlay a text buffer

inline __attribute__((always_inline)) void ClearWords(char *buffer, u32 size) {
    for (u32 w = 0; w < size / 4; ++w) reinterpret_cast<tWord *>(buffer)[w] = 0;
}

// A numeric field: at most three characters copied from `from` (zero-filled behind a
// terminator met earlier), a terminator at index 3, the decimal value kept to 0..127.
int ReadNumber(char *sField, const char *from) {
    strncpy(sField, from, 3);
    sField[3] = '\0';
    return atoi(sField) & 0x7F;
}

// Moves the text behind the first comma of sMessage, with its terminator, to the start
// of sMessage; the bytes behind the new terminator keep what they held. The two ranges
// overlap, hence memmove. False, and sMessage unchanged, when there is no comma.
bool DropThroughComma(char *sMessage) {
    char *adr = strchr(sMessage, ',');
    if (adr == 0) return false;
    memmove(sMessage, adr + 1, strlen(adr + 1) + 1);
    return true;
}

}  // namespace

extern "C" {

const char Application_Name[9] = "Beamdraw";

// In .data, first, as the start-up's copy of the initialised data expects.
__attribute__((section(".data.gCommand"))) char gCommand[kCommandSize];
u32 gNext;

void IRDA_GPIO_Configuration(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    // USART1 TX on PA9: alternate-function push-pull.
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_9;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_Init(GPIOA, &GPIO_InitStructure);

    // USART1 RX on PA10: floating input (the speed left from above does not apply).
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_10;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(GPIOA, &GPIO_InitStructure);

    // PD8, the infrared port's output: push-pull, driven low once the port is set up.
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_8;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_Init(GPIOD, &GPIO_InitStructure);
}

void IRDA_USART_Configuration(void) {
    USART_InitTypeDef USART_InitStructure;

    USART_InitStructure.USART_BaudRate = kBaudRate;
    USART_InitStructure.USART_WordLength = USART_WordLength_8b;
    USART_InitStructure.USART_StopBits = USART_StopBits_1;
    USART_InitStructure.USART_Parity = USART_Parity_No;
    USART_InitStructure.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    USART_InitStructure.USART_HardwareFlowControl = USART_HardwareFlowControl_None;

    USART_Init(USART1, &USART_InitStructure);
    USART_Cmd(USART1, ENABLE);  // on before IrDA mode is set
    USART_SetPrescaler(USART1, 1);  // IrDA normal mode wants PSC 1
    USART_IrDAConfig(USART1, USART_IrDAMode_Normal);
    USART_IrDACmd(USART1, ENABLE);
    GPIO_ResetBits(GPIOD, GPIO_Pin_8);
}

MENU_code Application_Ini(void) {
    // Port A's clock is TaveloOS's and already runs: PA9/PA10 need it but it is not ours.
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_USART1 | RCC_APB2Periph_GPIOD | RCC_APB2Periph_AFIO, ENABLE);
    // The speed comes first: USART_Init derives the baud-rate divisor from the clock in
    // force when it runs, and nothing computes it again.
    Host_SelectSpeed(SPEED_VERY_HIGH);
    IRDA_GPIO_Configuration();
    IRDA_USART_Configuration();
    return MENU_CONTINUE_COMMAND;
}

MENU_code Application_Handler(void) {
    alignas(4) char sXpos[4], sYpos[4], sXend[4], sYend[4], sMessage[32];
    // The field buffers start empty in every call, whether or not a command completes.
    // Cleared a word at a time: in a call without a command this is most of the work.
    ClearWords(sXpos, sizeof sXpos);
    ClearWords(sYpos, sizeof sYpos);
    ClearWords(sXend, sizeof sXend);
    ClearWords(sYend, sizeof sYend);
    ClearWords(sMessage, sizeof sMessage);
    int Xpos, Ypos, Xend, Yend, count, i;
    u32 ColorNo;
    char *adr;

    if (USART_GetFlagStatus(USART1, USART_FLAG_RXNE) == SET) {
        char byte;
        do {
            count = 0;
            while (USART_GetFlagStatus(USART1, USART_FLAG_RXNE) != SET) {
                ++count;
                if (count > kWaitBound) goto received;  // the sender paused: keep the partial command
            }
            byte = static_cast<char>(USART_ReceiveData(USART1));
            // The last byte of gCommand is kept for the NUL: text beyond 1099 bytes is dropped.
            if (byte == '\0' || gNext < kCommandSize - 1) gCommand[gNext++] = byte;
        } while (byte != '\0');
    received:
        if (gCommand[gNext - 1] == '\0') {
            gNext = 0;

            if (strstr(gCommand, "ClearLCD") != 0) Host_FillArea(0, 0, 128, 128, kWhite);

            // Fields: the first number behind "(", the second behind the first comma, the
            // message behind the next comma less its last character. A missing separator
            // leaves its field empty.
            adr = strchr(gCommand, '(');
            if (adr != 0) strncpy(sXpos, adr + 1, 3);
            Xpos = atoi(sXpos) & 0x7F;
            adr = strchr(gCommand, ',');
            if (adr != 0) {
                strncpy(sYpos, adr + 1, 3);
                adr = strchr(adr + 1, ',');
                if (adr != 0) {
                    strncpy(sMessage, adr + 1, sizeof sMessage - 1);
                    const u32 length = strlen(sMessage);
                    if (length != 0) sMessage[length - 1] = '\0';
                }
            }
            Ypos = atoi(sYpos) & 0x7F;

            if (strstr(gCommand, "Print") != 0) Host_DrawText(Xpos, Ypos, sMessage, strlen(sMessage) + 1);

            if (strstr(gCommand, "RED") != 0)
                ColorNo = kRed;
            else if (strstr(gCommand, "GREEN") != 0)
                ColorNo = kGreen;
            else if (strstr(gCommand, "BLUE") != 0)
                ColorNo = kBlue;
            else
                ColorNo = kBlack;

            if (strstr(gCommand, "Pixel") != 0) {
                // The element in front of the first comma is skipped; pass k reads pair k.
                count = Xpos;
                for (i = 0; i < count; ++i) {
                    if (!DropThroughComma(sMessage)) break;
                    Xpos = ReadNumber(sXpos, sMessage);
                    if (!DropThroughComma(sMessage)) break;
                    Ypos = ReadNumber(sYpos, sMessage);
                    Host_PlotPoint(Xpos, Ypos, ColorNo);
                }
            }

            if (strstr(gCommand, "Line") != 0) {
                // End x in characters 0..2, end y from character 4 on.
                Xend = ReadNumber(sXend, sMessage);
                Yend = ReadNumber(sYend, sMessage + 4);
                Host_DrawSegment(Xpos, Ypos, Xend, Yend, ColorNo);
            }
        }
    }

    if (static_cast<signed char>(Host_ReadButton() & 0xFF) == BUTTON_PUSHED) {
        TAVELO_CALL0(TAVELO_SLOT_131);
        TAVELO_CALL1(TAVELO_SLOT_129, 1);
        Host_SetLamp(LED_GREEN, LED_OFF);
        Host_SetLamp(LED_RED, LED_OFF);
        TAVELO_CALL1(TAVELO_SLOT_76, 1);
        TAVELO_CALL0(TAVELO_SLOT_164);
        TAVELO_CALL0(TAVELO_SLOT_32);
        TAVELO_CALL0(TAVELO_SLOT_33);
        TAVELO_CALL1(TAVELO_SLOT_6, 1);
        return MENU_LEAVE;
    }
    return MENU_CONTINUE;
}

// The version notice: kept in the image, though nothing calls it. Draws the required
// TaveloOS version and waits by the host's clock for more than three seconds.
MENU_code MsgVersion(void) {
    int hh, mm, ss, ss2;

    Host_DrawText(5, 60, "TaveloOS", 17);
    Host_DrawText(80, 60, Host_VersionText(), 3);
    Host_DrawText(5, 34, "V 1.5", 3);
    Host_DrawText(40, 34, " required", 12);
    Host_ReadClock(&hh, &mm, &ss);
    ss = (ss + 4) % 60;
    do {
        Host_ReadClock(&hh, &mm, &ss2);
    } while (ss2 != ss);
    return MENU_REFRESH;
}

}  // extern "C"
