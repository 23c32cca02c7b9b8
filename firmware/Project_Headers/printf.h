/*
 * printk: a small formatted-output engine (integers, characters, strings; no
 * floating point) with the console front end printf.
 *
 * A host build of this module (the engine's tests) defines PRINTK_FRONT(name)
 * to rename the front ends printf, sprintf and puts, so that they do not take
 * the place of the host C library's functions of the same names.
 */
#ifndef PRINTF_H_
#define PRINTF_H_

#include <stdarg.h>

#ifndef PRINTK_FRONT
#define PRINTK_FRONT(name) name
#endif

/* Destination codes of PRINTK_INFO.dest. */
#define DEST_CONSOLE  1
#define DEST_STRING   2

/* Conversion flags. */
#define FLAGS_MINUS   0x01
#define FLAGS_PLUS    0x02
#define FLAGS_SPACE   0x04
#define FLAGS_ZERO    0x08
#define FLAGS_POUND   0x10

extern "C" {

typedef struct {
    int dest;               /* DEST_CONSOLE or DEST_STRING; anything else emits nothing */
    void (*func)(char);     /* sink for DEST_CONSOLE */
    char *loc;              /* next write position for DEST_STRING */
} PRINTK_INFO;

/* Formats fmt to info; returns the number of characters emitted (padding and added CRs
 * included). Never writes a terminating NUL. */
int  printk(PRINTK_INFO *info, const char *fmt, va_list ap);

int  PRINTK_FRONT(printf)(const char *fmt, ...);
/* Formats into s and terminates it with a NUL, which the result does not count. */
int  PRINTK_FRONT(sprintf)(char *s, const char *fmt, ...);
/* Sends s unchanged, then CR LF; returns the number of characters sent. */
int  PRINTK_FRONT(puts)(const char *s);

void out_char(char ch);
char in_char(void);

}

#endif /* PRINTF_H_ */
