/* taveloos_host.S at the service stubs' address (emu/memory/memory_map.h), with nothing
   but its own symbols. */
SECTIONS
{
    .text 0x08000400 : { *(.text*) }
}
