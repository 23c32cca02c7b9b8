/*
 * The end of a program: exit runs the registered destructors, the finaliser
 * tables and the shutdown hooks, then stops in _ExitProcess. main never returns
 * in this firmware, so none of this runs; it is what a return from main means.
 */
#include "typedefs.h"

extern "C" {

/* One registered destructor: called with its object when the program exits. */
typedef struct DestructorChain {
    struct DestructorChain *next;
    void (*destructor)(void *);
    void *object;
} DestructorChain;

/* Most recently registered first. */
DestructorChain *__global_destructor_chain;

/* Shutdown hooks of standard output and of the console; null unless a module sets them. */
void (*__stdio_exit_hook)(void);
void (*__console_exit_hook)(void);

typedef void (*fini_func)(void);
extern const fini_func __dtors_start[];
extern const fini_func __dtors_end[];
extern const fini_func __fini_array_start[];
extern const fini_func __fini_array_end[];

void *__register_global_object(void *object, void (*destructor)(void *), DestructorChain *node);
void __destroy_global_chain(void);
[[noreturn]] void exit(int status);
[[noreturn]] void _ExitProcess(int status);

}

/* Registers object's destructor in node, which the caller keeps for the whole run. */
void *__register_global_object(void *object, void (*destructor)(void *), DestructorChain *node)
{
    node->next = __global_destructor_chain;
    node->destructor = destructor;
    node->object = object;
    __global_destructor_chain = node;
    return object;
}

void __destroy_global_chain(void)
{
    while (__global_destructor_chain != nullptr) {
        DestructorChain *node = __global_destructor_chain;
        __global_destructor_chain = node->next;
        node->destructor(node->object);
    }
}

static void call_hook(void (**hook)(void))
{
    if (*hook != nullptr) {
        (*hook)();
        *hook = nullptr;
    }
}

void exit(int status)
{
    __destroy_global_chain();
    for (const fini_func *entry = __dtors_start; entry != __dtors_end; ++entry) {
        (*entry)();
    }
    for (const fini_func *entry = __fini_array_end; entry != __fini_array_start;) {
        --entry;
        (*entry)();
    }
    call_hook(&__stdio_exit_hook);
    call_hook(&__console_exit_hook);
    _ExitProcess(status);
}

/* The final stop: spins for ever (the asm keeps the loop from being optimised out). */
extern "C" __attribute__((weak)) void _ExitProcess(int status)
{
    (void)status;
    for (;;) {
        __asm volatile("" ::: "memory");
    }
}
