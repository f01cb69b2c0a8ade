// TaveloOS's host service table, as Beamdraw sees it.
//
// TaveloOS keeps the table's address in the word at absolute address 0x100; the
// start-up copies it into ptrTavelo_API. Each entry is called as a function of zero to
// five u32 arguments returning u32. No entry is cached: every call reads
// ptrTavelo_API, then the slot, then calls it.
#pragma once

#include "stm32f10x/stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef u32 (*tTaveloFunc0)(void);

extern tTaveloFunc0 *ptrTavelo_API;

typedef enum {
    MENU_LEAVE = 0,
    MENU_CONTINUE = 1,
    MENU_REFRESH = 2,
    MENU_CHANGE = 3,
    MENU_CONTINUE_COMMAND = 4
} MENU_code;

typedef enum : signed char {
    BUTTON_UNDEF = -1,
    BUTTON_RELEASED = 0,
    BUTTON_PUSHED = 1,
    BUTTON_PUSHED_FORMAIN = 2,
    BUTTON_CLICK = 3,
    BUTTON_DBLCLICK = 4
} BUTTON_state;

typedef enum { SPEED_VERY_LOW = 1, SPEED_LOW = 2, SPEED_MEDIUM = 3, SPEED_HIGH = 4, SPEED_VERY_HIGH = 5 } eSpeed;
typedef enum { LED_GREEN = 0, LED_RED = 1 } LED_id;
typedef enum { LED_OFF = 0, LED_ON = 1 } LED_mode;

// Slots of the services Beamdraw calls.
enum {
    TAVELO_SLOT_6 = 6,
    TAVELO_SLOT_32 = 32,
    TAVELO_SLOT_33 = 33,
    TAVELO_DRAW_TEXT = 39,
    TAVELO_DRAW_SEGMENT = 47,
    TAVELO_PLOT_POINT = 66,
    TAVELO_FILL_AREA = 70,
    TAVELO_SLOT_76 = 76,
    TAVELO_SET_LAMP = 96,
    TAVELO_READ_BUTTON = 128,
    TAVELO_SLOT_129 = 129,
    TAVELO_SLOT_131 = 131,
    TAVELO_SLOT_164 = 164,
    TAVELO_SELECT_SPEED = 176,
    TAVELO_VERSION_TEXT = 180,
    TAVELO_READ_CLOCK = 193
};

typedef u32 (*tTaveloFunc1)(u32);
typedef u32 (*tTaveloFunc2)(u32, u32);
typedef u32 (*tTaveloFunc3)(u32, u32, u32);
typedef u32 (*tTaveloFunc4)(u32, u32, u32, u32);
typedef u32 (*tTaveloFunc5)(u32, u32, u32, u32, u32);

// An entry as a function of n arguments. The table holds every entry as tTaveloFunc0;
// the detour through void (*)(void), the generic function type, says the cast is meant.
#define TAVELO_ENTRY(slot, type) ((type)(void (*)(void))ptrTavelo_API[(slot)])

#define TAVELO_CALL0(slot) (ptrTavelo_API[(slot)]())
#define TAVELO_CALL1(slot, a) (TAVELO_ENTRY(slot, tTaveloFunc1)((u32)(a)))
#define TAVELO_CALL2(slot, a, b) (TAVELO_ENTRY(slot, tTaveloFunc2)((u32)(a), (u32)(b)))
#define TAVELO_CALL3(slot, a, b, c) (TAVELO_ENTRY(slot, tTaveloFunc3)((u32)(a), (u32)(b), (u32)(c)))
#define TAVELO_CALL4(slot, a, b, c, d) (TAVELO_ENTRY(slot, tTaveloFunc4)((u32)(a), (u32)(b), (u32)(c), (u32)(d)))
#define TAVELO_CALL5(slot, a, b, c, d, e) \
    (TAVELO_ENTRY(slot, tTaveloFunc5)((u32)(a), (u32)(b), (u32)(c), (u32)(d), (u32)(e)))

// The services by name.
#define Host_SelectSpeed(speed) TAVELO_CALL1(TAVELO_SELECT_SPEED, (speed))
#define Host_FillArea(x, y, w, h, colour) TAVELO_CALL5(TAVELO_FILL_AREA, (x), (y), (w), (h), (colour))
#define Host_DrawText(x, y, text, lengthPlusOne) TAVELO_CALL4(TAVELO_DRAW_TEXT, (x), (y), (text), (lengthPlusOne))
#define Host_PlotPoint(x, y, colour) TAVELO_CALL3(TAVELO_PLOT_POINT, (x), (y), (colour))
#define Host_DrawSegment(x1, y1, x2, y2, colour) \
    TAVELO_CALL5(TAVELO_DRAW_SEGMENT, (x1), (y1), (x2), (y2), (colour))
#define Host_ReadButton() TAVELO_CALL0(TAVELO_READ_BUTTON)
#define Host_SetLamp(id, mode) TAVELO_CALL2(TAVELO_SET_LAMP, (id), (mode))
#define Host_VersionText() TAVELO_CALL0(TAVELO_VERSION_TEXT)
#define Host_ReadClock(hh, mm, ss) TAVELO_CALL3(TAVELO_READ_CLOCK, (hh), (mm), (ss))

#ifdef __cplusplus
}
#endif
