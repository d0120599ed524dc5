/*
 * UART0 console: polled, 115200 baud, 8 data bits, no parity, 1 stop bit.
 */
#ifndef UART_H
#define UART_H

#include "common_types.h"

extern "C" {

/* Power UART0, route its pins and program line, FIFO and baud rate from mclk. */
void uart0_init(void);

/* Wait for room in the transmit FIFO, then send ch. */
void uart0_putchar(char ch);

/* Send the characters of s up to its NUL, untranslated. */
void uart0_puts(const char *s);

/* Send i in decimal: minus sign if negative, no leading zeros. */
void uart0_putint(int32 i);

/* Send i in lower-case hexadecimal, no prefix, no leading zeros. */
void uart0_puthex(uint32 i);

/* Wait for a received byte and return it (no echo). */
char uart0_getchar(void);

/* Read a line up to its line feed (not stored) into s, which holds size
 * bytes: at most size - 1 characters are stored, then a NUL; the rest of a
 * longer line is read and dropped. */
void uart0_gets(char *s, uint32 size);

/* Read a line and convert it: optional leading minus, then decimal digits
 * (characters are not checked). */
int32 uart0_getint(void);

/* Read a line and convert it as hexadecimal digits (not checked). */
uint32 uart0_gethex(void);

} /* extern "C" */

#endif /* UART_H */
