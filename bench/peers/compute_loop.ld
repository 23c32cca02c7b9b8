/* The compute loop's layout: code in flash from 0, data and stack in the 12 KiB of RAM from
 * 0x20000000, which the Orvex board and the reference machine of the peer benchmark share. */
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
    .bss (NOLOAD) : { *(.bss*) *(COMMON) . = ALIGN(4); } > RAM
    /DISCARD/ : { *(.data*) *(.ARM.exidx*) }
}
