@ TaveloOS's own code as the simulator lays it out in host flash (emu/memory/memory_map.h:
@ kServiceStubs, kHostLoop), with symbols and unwind rules for a debugger. Linked at
@ 0x08000400 and handed to GDB by the stub (host_symbols.h), so that a backtrace names the
@ host's call of the entry and ends there, and a halt inside a service stub is named.
    .syntax unified
    .thumb
    .cfi_sections .debug_frame

    .section .text.taveloos,"ax",%progbits
    .global TaveloOS_service
    .type TaveloOS_service, %function
    .thumb_func
@ One `bx lr` per slot of the service table: the host's work happens in a hook, the stub
@ returns to the caller as a leaf function does (the return address in lr).
TaveloOS_service:
    .cfi_startproc
    .rept 256
    .hword 0x4770
    .endr
    .cfi_endproc
    .size TaveloOS_service, . - TaveloOS_service

    .global TaveloOS
    .type TaveloOS, %function
    .thumb_func
@ The host's call cycle: its turn, `blx r4` into the entry it chose, back to its turn. It
@ was called by nothing the image could return to: the return address is undefined, which
@ ends a debugger's backtrace here.
TaveloOS:
    .cfi_startproc
    .cfi_undefined lr
    .hword 0xBF00, 0x47A0, 0xE7FC, 0xE7FE
    .cfi_endproc
    .size TaveloOS, . - TaveloOS
