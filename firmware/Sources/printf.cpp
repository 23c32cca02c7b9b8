/*
 * printk: formats integers, characters and strings onto a destination, a
 * character sink (the console) or a memory buffer. All working storage is on
 * the stack; every character goes straight to the destination.
 */
#include "printf.h"
#include "UART.h"

#include <limits.h>
#include <string.h>

/* Room for a leading NUL and the 32 digits of a 32-bit value in base 2. */
#define PRINTK_NUMSTR_SIZE 33

/* Emits one character and counts it, whatever the destination. The count stops at
 * INT_MAX instead of overflowing (a field width of that size is all it takes). */
static void printk_putc(int c, int *count, PRINTK_INFO *info)
{
    switch (info->dest) {
    case DEST_CONSOLE:
        info->func((char)c);
        break;
    case DEST_STRING:
        *(info->loc) = (char)c;
        ++(info->loc);
        break;
    default:
        break;
    }
    if (*count < INT_MAX) {
        ++(*count);
    }
}

static void printk_pad(char pad, int curlen, int field_width, int *count, PRINTK_INFO *info)
{
    for (int i = curlen; i < field_width; ++i) {
        printk_putc(pad, count, info);
    }
}

static void printk_pad_zero(int curlen, int field_width, int *count, PRINTK_INFO *info)
{
    printk_pad('0', curlen, field_width, count, info);
}

static void printk_pad_space(int curlen, int field_width, int *count, PRINTK_INFO *info)
{
    printk_pad(' ', curlen, field_width, count, info);
}

/*
 * Writes the digits of *nump into numstr[1..], least significant first, after a
 * NUL in numstr[0], and returns their number. In signed mode the value is never
 * negated (a negative remainder gives its digit by subtraction), so INT_MIN has
 * no special case.
 */
static int printk_mknumstr(char *numstr, void *nump, int neg, int radix)
{
    int nlen = 0;
    char *nstrp = numstr;

    *nstrp++ = '\0';
    if (neg) {
        int integer = *(int *)nump;
        if (integer == 0) {
            *nstrp = '0';
            return 1;
        }
        while (integer != 0) {
            int quotient = integer / radix;
            int remainder = integer - quotient * radix;
            *nstrp++ = (char)(remainder < 0 ? '0' - remainder : '0' + remainder);
            integer = quotient;
            ++nlen;
        }
    } else {
        unsigned int uinteger = *(unsigned int *)nump;
        unsigned int uradix = (unsigned int)radix;
        if (uinteger == 0) {
            *nstrp = '0';
            return 1;
        }
        while (uinteger != 0) {
            unsigned int quotient = uinteger / uradix;
            unsigned int remainder = uinteger - quotient * uradix;
            *nstrp++ = (char)(remainder < 10 ? '0' + remainder : 'A' + (remainder - 10));
            uinteger = quotient;
            ++nlen;
        }
    }
    return nlen;
}

/* The prefix the pound flag gives "x" and "X": always lower-case. */
static void printk_hex_prefix(int pound, int *count, PRINTK_INFO *info)
{
    if (pound) {
        printk_putc('0', count, info);
        printk_putc('x', count, info);
    }
}

/* Emits the digits printk_mknumstr produced, most significant first. */
static void printk_digits(const char *numstr, int nlen, int *count, PRINTK_INFO *info)
{
    for (int i = nlen; numstr[i] != '\0'; --i) {
        printk_putc(numstr[i], count, info);
    }
}

int printk(PRINTK_INFO *info, const char *fmt, va_list ap)
{
    int count = 0;
    char vstr[PRINTK_NUMSTR_SIZE];

    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            /* Only an LF among the ordinary characters becomes CR LF. */
            if (*p == '\n') {
                printk_putc('\r', &count, info);
            }
            printk_putc(*p, &count, info);
            continue;
        }

        /* Flags, in any order. */
        int flags_used = 0;
        for (++p;; ++p) {
            if (*p == '-') {
                flags_used |= FLAGS_MINUS;
            } else if (*p == '+') {
                flags_used |= FLAGS_PLUS;
            } else if (*p == ' ') {
                flags_used |= FLAGS_SPACE;
            } else if (*p == '0') {
                flags_used |= FLAGS_ZERO;
            } else if (*p == '#') {
                flags_used |= FLAGS_POUND;
            } else {
                break;
            }
        }

        /* Field width; a width beyond INT_MAX stays at INT_MAX instead of overflowing. */
        int field_width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            int digit = *p - '0';
            if (field_width > (INT_MAX - digit) / 10) {
                field_width = INT_MAX;
            } else {
                field_width = field_width * 10 + digit;
            }
        }

        /* A precision is read and has no effect. */
        if (*p == '.') {
            for (++p; *p >= '0' && *p <= '9'; ++p) {
            }
        }

        /* One length modifier is read and has no effect. */
        if (*p == 'h' || *p == 'l' || *p == 'L') {
            ++p;
        }

        /* A conversion cut short by the terminator emits nothing, and the
         * scan must not step past the terminator. */
        if (*p == '\0') {
            break;
        }

        int vlen;
        switch (*p) {
        case 'd':
        case 'i': {
            int ival = va_arg(ap, int);
            vlen = printk_mknumstr(vstr, &ival, 1, 10);
            char sign = 0;
            if (ival < 0) {
                sign = '-';
            } else if (flags_used & FLAGS_PLUS) {
                sign = '+';
            } else if (flags_used & FLAGS_SPACE) {
                sign = ' ';
            }
            int width = vlen + (sign ? 1 : 0);
            if (flags_used & FLAGS_ZERO) {
                if (sign) {
                    printk_putc(sign, &count, info);
                }
                printk_pad_zero(width, field_width, &count, info);
                printk_digits(vstr, vlen, &count, info);
            } else if (!(flags_used & FLAGS_MINUS)) {
                printk_pad_space(width, field_width, &count, info);
                if (sign) {
                    printk_putc(sign, &count, info);
                }
                printk_digits(vstr, vlen, &count, info);
            } else {
                if (sign) {
                    printk_putc(sign, &count, info);
                }
                printk_digits(vstr, vlen, &count, info);
                printk_pad_space(width, field_width, &count, info);
            }
            break;
        }
        case 'x':
        case 'X': {
            unsigned int uval = va_arg(ap, unsigned int);
            vlen = printk_mknumstr(vstr, &uval, 0, 16);
            int pound = (flags_used & FLAGS_POUND) != 0;
            if (flags_used & FLAGS_ZERO) {
                /* The prefix lies outside the zero-padded width. */
                printk_hex_prefix(pound, &count, info);
                printk_pad_zero(vlen, field_width, &count, info);
                printk_digits(vstr, vlen, &count, info);
            } else if (!(flags_used & FLAGS_MINUS)) {
                printk_pad_space(vlen + (pound ? 2 : 0), field_width, &count, info);
                printk_hex_prefix(pound, &count, info);
                printk_digits(vstr, vlen, &count, info);
            } else {
                printk_hex_prefix(pound, &count, info);
                printk_digits(vstr, vlen, &count, info);
                printk_pad_space(vlen + (pound ? 2 : 0), field_width, &count, info);
            }
            break;
        }
        case 'u':
        case 'o':
        case 'b':
        case 'p': {
            int radix = (*p == 'u') ? 10 : (*p == 'o') ? 8 : (*p == 'b') ? 2 : 16;
            unsigned int uval = va_arg(ap, unsigned int);
            vlen = printk_mknumstr(vstr, &uval, 0, radix);
            if (flags_used & FLAGS_ZERO) {
                printk_pad_zero(vlen, field_width, &count, info);
                printk_digits(vstr, vlen, &count, info);
            } else if (!(flags_used & FLAGS_MINUS)) {
                printk_pad_space(vlen, field_width, &count, info);
                printk_digits(vstr, vlen, &count, info);
            } else {
                printk_digits(vstr, vlen, &count, info);
                printk_pad_space(vlen, field_width, &count, info);
            }
            break;
        }
        case 'c': {
            int cval = va_arg(ap, int);
            printk_putc(cval & 0xFF, &count, info);
            break;
        }
        case 's': {
            const char *sval = va_arg(ap, const char *);
            if (sval != nullptr) {
                size_t slen = strlen(sval);
                int curlen = slen > (size_t)INT_MAX ? INT_MAX : (int)slen;
                if (!(flags_used & FLAGS_MINUS)) {
                    printk_pad_space(curlen, field_width, &count, info);
                }
                for (const char *s = sval; *s != '\0'; ++s) {
                    printk_putc(*s, &count, info);
                }
                if (flags_used & FLAGS_MINUS) {
                    printk_pad_space(curlen, field_width, &count, info);
                }
            }
            break;
        }
        case 'n': {
            int *ivalp = va_arg(ap, int *);
            *ivalp = count;
            break;
        }
        default:
            /* Unknown conversion characters, '%' and an LF among them, print themselves. */
            printk_putc(*p, &count, info);
            break;
        }
    }
    return count;
}

static PRINTK_INFO printk_destination(int dest, void (*func)(char), char *loc)
{
    PRINTK_INFO info;
    info.dest = dest;
    info.func = func;
    info.loc = loc;
    return info;
}

int PRINTK_FRONT(printf)(const char *fmt, ...)
{
    PRINTK_INFO info = printk_destination(DEST_CONSOLE, out_char, nullptr);
    va_list ap;
    va_start(ap, fmt);
    int rvalue = printk(&info, fmt, ap);
    va_end(ap);
    return rvalue;
}

int PRINTK_FRONT(sprintf)(char *s, const char *fmt, ...)
{
    PRINTK_INFO info = printk_destination(DEST_STRING, nullptr, s);
    va_list ap;
    va_start(ap, fmt);
    int rvalue = printk(&info, fmt, ap);
    va_end(ap);
    *(info.loc) = '\0';
    return rvalue;
}

int PRINTK_FRONT(puts)(const char *s)
{
    return PRINTK_FRONT(printf)("%s\n", s);
}

void out_char(char ch)
{
    Uart_SendChar((UINT8)ch);
}

char in_char(void)
{
    return (char)Uart_GetChar();
}
