/*
 * Wheel emulator: timer 4 raises one interrupt per emulated wheel
 * revolution at one of 100 speeds; the left and right push buttons lower
 * and raise the speed index, debounced and auto-repeated on timer 5.
 */
#ifndef WHEELEMULATOR_H
#define WHEELEMULATOR_H

#include "common_types.h"
#include "s3cev40.h"

/* Pending bit of the emulated wheel, acknowledged by the revolution handler */
#define BIT_WHEELEMULATOR BIT_TIMER4

extern "C" {

/*
 * Install isr as the timer-4 handler, set up the push buttons and timer 5,
 * and start emulated revolutions at initialSpeedIndex (0..99; larger values
 * are taken as 99). Call once, after the last timers_init.
 */
void startWheelEmulator(void (*isr)(void), uint8 initialSpeedIndex);

} /* extern "C" */

#endif /* WHEELEMULATOR_H */
