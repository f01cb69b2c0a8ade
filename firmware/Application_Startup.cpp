// Beamdraw's descriptor and start-up entry.
//
// TaveloOS reads ApplicationItem at the slot's first byte, lists the title and, at each
// start, calls the initialisation entry: it prepares RAM, finds the host service table
// and runs Application_Ini. Beamdraw runs on the stack TaveloOS calls it with.
#include "Application.h"

extern "C" {

// Link symbols (beamdraw.ld).
extern u32 _sidata[];  // initial image of .data in flash
extern u32 _sdata[];
extern u32 _edata[];
extern u32 _sbss[];
extern u32 _ebss[];
extern tTaveloFunc0 *_tavelo_api_word;  // the word at 0x100 in which TaveloOS leaves its table's address

tTaveloFunc0 *ptrTavelo_API;

MENU_code Application_Entry(void) {
    const u32 *src = _sidata;
    for (u32 *dst = _sdata; dst < _edata; ++dst, ++src) *dst = *src;
    for (u32 *dst = _sbss; dst < _ebss; ++dst) *dst = 0;
    // After the zeroing, which would clear it again.
    ptrTavelo_API = _tavelo_api_word;
    return Application_Ini();
}

typedef MENU_code (*tMenuEntry)(void);

// The descriptor TaveloOS reads: title, initialisation entry, handler entry, and the
// number 3. Function addresses carry bit 0 (Thumb), set by the linker.
struct tApplicationItem {
    const char *Title;
    tMenuEntry Initialise;
    tMenuEntry Handler;
    u32 Three;
};

extern const tApplicationItem ApplicationItem;
__attribute__((section(".isr_vector"), used)) const tApplicationItem ApplicationItem = {Application_Name, Application_Entry, Application_Handler, 3};

}  // extern "C"
