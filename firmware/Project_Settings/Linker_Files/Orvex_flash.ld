/*
 * Memory layout of the pulsemeter image on the Orvex chip.
 *
 * flash 0x00000000  .interrupts  the vector table, 48 words
 *       0x000000C0  nothing up to 0x7FF
 *       0x00000800  .text        code, then constants and the (empty) initialiser
 *                                and finaliser tables
 *       ___ROM_AT                load image of .data, then of the copy table (_romp_at)
 * RAM   0x1FFFF000  .data        initialised variables (none: _sdata = _edata)
 *                   .bss         zero-initialised variables (__START_BSS .. __END_BSS)
 *                   .romp        run-address reservation of the copy table (never read)
 *                   ._user_heap_stack  room for __heap_size of heap and __stack_size of stack
 *       0x20003000  _estack = __SP_INIT: the stack grows down from the top of RAM
 */
ENTRY(__thumb_startup)

__heap_size  = 0x100;
__stack_size = 0x100;

MEMORY
{
  m_interrupts (RX)  : ORIGIN = 0x00000000, LENGTH = 0x000000C0
  m_text       (RX)  : ORIGIN = 0x00000800, LENGTH = 0x0001F800
  m_data       (RW)  : ORIGIN = 0x1FFFF000, LENGTH = 0x00004000
}

SECTIONS
{
  .interrupts :
  {
    KEEP(*(.interrupts))
  } > m_interrupts

  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.glue_7)
    *(.glue_7t)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    /* Folded into the code, yet kept so that tools find the PWT count rate by name. */
    KEEP(*(.rodata.pwt_clock))
    *(.rodata)
    *(.rodata*)

    /* Initialiser and finaliser tables, walked by the start-up and by exit. */
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    __ctors_start = .;
    KEEP(*(SORT(.ctors.*)))
    KEEP(*(.ctors))
    __ctors_end = .;
    __dtors_start = .;
    KEEP(*(SORT(.dtors.*)))
    KEEP(*(.dtors))
    __dtors_end = .;
    __fini_array_start = .;
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
    __fini_array_end = .;
    . = ALIGN(4);
  } > m_text

  /* Unwinding tables: the firmware has no exceptions. */
  /DISCARD/ :
  {
    *(.ARM.exidx*)
    *(.ARM.extab*)
    *(.eh_frame*)
  }

  ___ROM_AT = .;

  .data : AT(___ROM_AT)
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } > m_data
  ___data_size = _edata - _sdata;

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __START_BSS = .;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    __END_BSS = .;
  } > m_data

  /* The copy table: one entry for .data, then the all-zero terminator. It runs
   * from its load address (__S_romp); the RAM copy is a reservation only. */
  _romp_at = ___ROM_AT + SIZEOF(.data);
  .romp : AT(_romp_at)
  {
    LONG(___ROM_AT);
    LONG(_sdata);
    LONG(___data_size);
    LONG(0);
    LONG(0);
    LONG(0);
  } > m_data
  __S_romp = _romp_at;

  ._user_heap_stack (NOLOAD) :
  {
    . = ALIGN(4);
    __heap_addr = .;
    . += __heap_size;
    . += __stack_size;
    . = ALIGN(4);
  } > m_data

  _estack = ORIGIN(m_data) + LENGTH(m_data);
  __SP_INIT = _estack;

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

/* What the layout guarantees. */
ASSERT(ADDR(.interrupts) == 0 && SIZEOF(.interrupts) == 0xC0,
       "Orvex_flash.ld: the vector table must be 48 words at address 0")
ASSERT(ADDR(.text) == 0x800, "Orvex_flash.ld: .text must start at 0x800")
ASSERT(___ROM_AT == ADDR(.text) + SIZEOF(.text),
       "Orvex_flash.ld: the data load image must follow .text directly")
ASSERT(_romp_at + SIZEOF(.romp) <= ORIGIN(m_text) + LENGTH(m_text),
       "Orvex_flash.ld: the image does not fit in flash")
ASSERT(_sdata == ORIGIN(m_data) && _edata == _sdata,
       "Orvex_flash.ld: the image holds initialised (non-zero) variables; zero them at run time instead so that .bss starts at 0x1FFFF000")
ASSERT(__START_BSS == 0x1FFFF000, "Orvex_flash.ld: .bss must start at 0x1FFFF000")
ASSERT(__S_romp == ___ROM_AT + SIZEOF(.data) && LOADADDR(.romp) == __S_romp,
       "Orvex_flash.ld: the copy table must be read from its load image after .text")
ASSERT(ADDR(.romp) == __END_BSS && SIZEOF(.romp) == 24,
       "Orvex_flash.ld: the copy table (24 bytes) must follow .bss directly")
ASSERT(__heap_addr + __heap_size + __stack_size <= _estack,
       "Orvex_flash.ld: RAM overflow: variables, heap and stack reservations exceed the 16 KiB of RAM")
ASSERT(_estack == 0x20003000 && __SP_INIT == _estack,
       "Orvex_flash.ld: the initial stack pointer must be the top of RAM, 0x20003000")
