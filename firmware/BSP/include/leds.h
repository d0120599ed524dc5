/*
 * The two LEDs of the board, on port B pins 9 (left) and 10 (right),
 * active low.
 */
#ifndef LEDS_H
#define LEDS_H

#include "common_types.h"

#define LEFT_LED  1
#define RIGHT_LED 2

extern "C" {

/* Make pins 9 and 10 of port B outputs and switch both LEDs off. */
void leds_init(void);

void led_on(uint8 led);
void led_off(uint8 led);
void led_toggle(uint8 led);

/* 1 if the single LED asked for is lit, else 0. */
uint8 led_status(uint8 led);

} /* extern "C" */

#endif /* LEDS_H */
