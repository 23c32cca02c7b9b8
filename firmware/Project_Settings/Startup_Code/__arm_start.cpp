/*
 * Reset entry and run-time preparation: stack, hardware, zeroed variables,
 * initialised data from the copy table, static initialisers, then main.
 */
#include "runtime_configuration.h"
#include "rom_copy.h"

#include <string.h>

extern "C" {

/* Link-time symbols (Project_Settings/Linker_Files/Orvex_flash.ld). */
extern char __SP_INIT[];
extern char __START_BSS[];
extern char __END_BSS[];
/* Weak, so that the test for a table at address 0 is not folded away. */
extern const RomInfo __S_romp[] __attribute__((weak));

typedef void (*init_func)(void);
extern const init_func __preinit_array_start[];
extern const init_func __preinit_array_end[];
extern const init_func __init_array_start[];
extern const init_func __init_array_end[];
extern const init_func __ctors_start[];
extern const init_func __ctors_end[];

/* argv for main: one null pointer (command-line arguments are not supported). */
char *__argv[1];

[[noreturn]] void __thumb_startup(void);
void __init_registers(void);
void __init_hardware(void);
void __init_user(void);
void zero_fill_bss(void);
void __copy_rom_sections_to_ram(void);
void __init_cpp(void);
[[noreturn]] void exit(int status);

}

/*
 * The reset handler. main may not be called from C++, so the sequence is a few
 * lines of assembly: each step is a call, and main gets argc 0 and __argv.
 */
extern "C" __attribute__((naked, noreturn)) void __thumb_startup(void)
{
    __asm volatile(
        "bl   __init_registers            \n"
        "bl   __init_hardware             \n"
        "bl   zero_fill_bss               \n"
        "bl   __copy_rom_sections_to_ram  \n"
        "bl   __init_cpp                  \n"
        "bl   __init_user                 \n"
        "movs r0, #0                      \n"
        "ldr  r1, 1f                      \n"
        "bl   main                        \n"
        "bl   exit                        \n"
        ".align 2                         \n"
        "1: .word __argv                  \n");
}

/*
 * Loads __SP_INIT into the stack pointer when it is not 0. It changes the stack
 * under its caller, so it is a leaf that touches no stack itself.
 */
extern "C" __attribute__((weak, naked)) void __init_registers(void)
{
    __asm volatile(
        "ldr  r0, 1f      \n"
        "cmp  r0, #0      \n"
        "beq  2f          \n"
        "mov  sp, r0      \n"
        "2:               \n"
        "bx   lr          \n"
        ".align 2         \n"
        "1: .word __SP_INIT \n");
}

/* Default for the earliest hardware set-up; the system-initialisation source replaces it. */
extern "C" __attribute__((weak)) void __init_hardware(void)
{
}

extern "C" __attribute__((weak)) void __init_user(void)
{
}

extern "C" __attribute__((used)) void zero_fill_bss(void)
{
    memset(__START_BSS, 0, (size_t)(__END_BSS - __START_BSS));
}

extern "C" __attribute__((used)) void __copy_rom_sections_to_ram(void)
{
#if SUPPORT_ROM_TO_RAM
    /* On the chip a table address is the pointer itself. */
    rom_copy_table(__S_romp, [](UINT32 address) {
        return reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(address));
    });
#endif
}

static void call_each(const init_func *first, const init_func *end)
{
    for (const init_func *entry = first; entry != end; ++entry) {
        (*entry)();
    }
}

/* Static initialisers; in this firmware every table is empty. */
extern "C" __attribute__((used)) void __init_cpp(void)
{
    call_each(__preinit_array_start, __preinit_array_end);
    call_each(__init_array_start, __init_array_end);
    call_each(__ctors_start, __ctors_end);
}
