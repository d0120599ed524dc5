/*
 * Console traces of the application modules. A module defines its DEBUG switch (1: traces on,
 * 0: off) before including this header; with the switch off the traces compile to nothing.
 */
#ifndef TRACE_H
#define TRACE_H

#include "common_types.h"
#include "uart.h"

#ifndef DEBUG
#error "a module defines its DEBUG switch before including trace.h"
#endif

static inline void trace(const char *s)
{
    if (DEBUG)
        uart0_puts(s);
}

static inline void trace_int(uint32 value)
{
    if (DEBUG)
        uart0_putint((int32)value);
}

static inline void trace_char(char c)
{
    if (DEBUG)
        uart0_putchar(c);
}

/* label, the value in decimal, end of line */
static inline void trace_value(const char *label, uint32 value)
{
    if (DEBUG) {
        uart0_puts(label);
        uart0_putint((int32)value);
        uart0_puts("\n");
    }
}

#endif
