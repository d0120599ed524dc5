/*
 * The 4x4 keypad of the board: a read-only byte device in bank 3 whose
 * scan lines are selected by address bits 1..4, with an any-key line on
 * port G pin 1 (EINT1, low while a key is held).
 *
 * Polled reads are debounced by settling delays (KEYPAD_KEYDOWN_DELAY after
 * a press, KEYPAD_KEYUP_DELAY after the release); the interrupt path hands
 * the keypad interrupt to a handler that calls keypad_scan itself.
 */
#ifndef KEYPAD_H
#define KEYPAD_H

#include "common_types.h"

/* Scan codes: the key whose legend is that hexadecimal digit */
#define KEYPAD_KEY0 0x0
#define KEYPAD_KEY1 0x1
#define KEYPAD_KEY2 0x2
#define KEYPAD_KEY3 0x3
#define KEYPAD_KEY4 0x4
#define KEYPAD_KEY5 0x5
#define KEYPAD_KEY6 0x6
#define KEYPAD_KEY7 0x7
#define KEYPAD_KEY8 0x8
#define KEYPAD_KEY9 0x9
#define KEYPAD_KEYA 0xa
#define KEYPAD_KEYB 0xb
#define KEYPAD_KEYC 0xc
#define KEYPAD_KEYD 0xd
#define KEYPAD_KEYE 0xe
#define KEYPAD_KEYF 0xf

#define KEYPAD_FAILURE 0xff   /* no key down */
#define KEYPAD_TIMEOUT 0xfe   /* keypad_timeout_getchar ran out of time */

/* Results of keypad_status */
#define KEY_DOWN 1
#define KEY_UP   0

extern "C" {

/* Port B pin 8 as nGCS3, port G pin 1 as EINT1 on the falling edge with
 * its pull-up, then timers_init for the debounce delays. The interrupt
 * stays masked. */
void keypad_init(void);

/* One scan, no waiting: the code of the key down (the smallest when several
 * are), or KEYPAD_FAILURE. Safe in an interrupt handler. */
uint8 keypad_scan(void);

/* KEY_DOWN if the key of scancode is held, else KEY_UP (also for codes
 * above 0xf). */
uint8 keypad_status(uint8 scancode);

/* Wait for a press and its release; return the code scanned
 * KEYPAD_KEYDOWN_DELAY after the press (KEYPAD_FAILURE if the key was
 * already released then), KEYPAD_KEYUP_DELAY after the release. */
uint8 keypad_getchar(void);

/* As keypad_getchar, and *ms <- how long the key was held, in ms. */
uint8 keypad_getchartime(uint16 *ms);

/* As keypad_getchar within ms milliseconds (ms * 10 cut to 16 bits ticks
 * of 100 us), or KEYPAD_TIMEOUT when they run out first. */
uint8 keypad_timeout_getchar(uint16 ms);

/* Return once scancode is down (keydown) or has been pressed and released
 * (keyup); other keys are waited out and ignored. */
void keypad_wait_keydown(uint8 scancode);
void keypad_wait_keyup(uint8 scancode);

/* Wait for any key down (and settled) / pressed and released. */
void keypad_wait_any_keydown(void);
void keypad_wait_any_keyup(void);

/* Install isr as the keypad interrupt handler, dropping a request left
 * pending, and unmask it. isr acknowledges BIT_KEYPAD itself. */
void keypad_open(void (*isr)(void));

/* Mask the keypad interrupt and put its default handler back. */
void keypad_close(void);

} /* extern "C" */

#endif /* KEYPAD_H */
