/* Beamdraw in TaveloOS's application slot.
 *
 * Invariants that the start-up (Application_Startup.cpp) and TaveloOS rely on, each
 * asserted below:
 *  - ApplicationItem, 16 bytes, is the slot's first byte (0x08006000);
 *  - everything loadable, the initial image of .data included, lies in the slot, which
 *    ends at _eflash (its last byte, 0x08009FFF);
 *  - _sdata, _edata, _sbss and _ebss are multiples of 4: the start-up copies and zeroes
 *    whole words, testing the bound before each word;
 *  - gCommand is the first object of .data, at _sdata = 0x20000000.
 * Beamdraw never sets the stack pointer: ._usrstack only reserves room.
 */

MEMORY
{
    SLOT (rx)  : ORIGIN = 0x08006000, LENGTH = 16K
    RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

_eflash = 0x08009FFF;
_Minimum_Stack_Size = 0x100;
_tavelo_api_word = 0x00000100;   /* TaveloOS keeps its service table's address here */

ENTRY(Application_Entry)

SECTIONS
{
    .isr_vector :
    {
        KEEP(*(.isr_vector))
    } >SLOT

    .text :
    {
        KEEP(*(.text.MsgVersion))   /* no caller, kept on purpose */
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        . = ALIGN(4);
        _etext = .;
    } >SLOT

    /* Exception tables: the image is built without exceptions and has no unwinder. */
    /DISCARD/ :
    {
        *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
    }

    .data :
    {
        _sdata = .;
        *(.data.gCommand)
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } >RAM AT>SLOT
    _sidata = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        _sbss = .;
        *(.bss.gNext)
        EXCLUDE_FILE(*Application_Startup*) *(.bss .bss.* COMMON)
        *(.bss.ptrTavelo_API)
        . = ALIGN(4);
        _ebss = .;
    } >RAM

    /* The C library's errno is thread-local. Beamdraw sets up no thread pointer: the
     * library writes errno only when a decimal conversion overflows, which fields of at
     * most three characters never do. The template is placed so that it is accounted for. */
    .tbss (NOLOAD) :
    {
        *(.tbss .tbss.*)
    } >RAM

    ._usrstack (NOLOAD) :
    {
        _susrstack = .;
        . = . + _Minimum_Stack_Size;
        _eusrstack = .;
    } >RAM

    /* The GNU build ID (-Wl,--build-id) names this exact image in the tools' reports.
     * INFO keeps the note out of the image: the section is not allocated (and so of type
     * PROGBITS, found by its name), so no address and no byte of Beamdraw.bin changes. */
    .note.gnu.build-id 0 (INFO) :
    {
        KEEP(*(.note.gnu.build-id))
    }
}

ASSERT(ADDR(.isr_vector) == 0x08006000, "ApplicationItem must be the slot's first byte")
ASSERT(SIZEOF(.isr_vector) == 16, ".isr_vector must hold the 16-byte descriptor and nothing else")
ASSERT(ADDR(.text) == 0x08006010, ".text must follow the descriptor")
ASSERT(_sidata == _etext, "the .data image must follow .text")
ASSERT(_sidata + (_edata - _sdata) <= _eflash + 1, "the image leaves the application slot (ends after _eflash)")
ASSERT(_sdata == 0x20000000, ".data must start RAM")
ASSERT(gCommand == _sdata, "gCommand must be the first object of .data")
ASSERT(_sbss == _edata, ".bss must follow .data")
ASSERT(_susrstack >= _ebss, "the reserved stack must follow .bss")
ASSERT((_sdata % 4) == 0 && (_edata % 4) == 0 && (_sbss % 4) == 0 && (_ebss % 4) == 0,
       "the start-up copies and zeroes whole words: data bounds must be multiples of 4")
ASSERT(SIZEOF(.tbss) <= 4, "only errno is expected as thread-local data")
