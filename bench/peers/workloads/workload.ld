/* The peer workloads' layout: code and constants in flash from 0, data, .bss and the stack in
 * the 12 KiB of RAM from 0x20000000 that the Orvex board and the reference machine share.
 * .data is loaded into flash after the code and copied by the start-up. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 128K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 12K
}
ENTRY(reset_handler)
_estack = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > FLASH
    .text : { *(.text*) *(.rodata*) . = ALIGN(4); } > FLASH
    .data : { _sdata = .; *(.data*) . = ALIGN(4); _edata = .; } > RAM AT > FLASH
    _sidata = LOADADDR(.data);
    .bss (NOLOAD) : { _sbss = .; *(.bss*) *(COMMON) . = ALIGN(4); _ebss = .; } > RAM
    /* At least 2 KiB of stack stay free above .bss. */
    ASSERT(_ebss + 2048 <= _estack, "the workload's data leaves less than 2 KiB of stack")
    /DISCARD/ : { *(.ARM.exidx*) *(.init_array*) *(.fini_array*) }
}
