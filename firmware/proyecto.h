/*
 * Ride state and wheel-revolution processing.
 *
 * Units: distances in cm, times in units of 100 us, speeds in km/h. The
 * revolution handler writes the figures; the ride screen reads them and
 * switches RUNNING and FIRST_TICK; the wheel settings write WHEEL_PERIMETER.
 * Every variable is at most 32 bits, naturally aligned, accessed singly.
 */
#ifndef PROYECTO_H
#define PROYECTO_H

#include "common_types.h"
#include "speed_graph.h"

extern "C" {

extern volatile uint32 WHEEL_PERIMETER;   /* cm; 0: no wheel chosen */
extern volatile uint32 TOTAL_DISTANCE;    /* cm */
extern volatile uint32 TOTAL_TIME;        /* sum of the lap times */
extern volatile uint16 LAST_LAP_TIME;     /* last counted revolution */
extern volatile uint32 CURRENT_SPEED;     /* over the last revolution */
extern volatile uint32 AVERAGE_SPEED;     /* TOTAL_DISTANCE over TOTAL_TIME */
extern volatile uint32 MAXIMUM_SPEED;     /* highest CURRENT_SPEED so far */
extern volatile boolean RUNNING;          /* revolutions are counted */
extern volatile boolean FIRST_TICK;       /* next revolution only starts the stopwatch */
extern volatile uint16 LAST_KILOMETER_NO; /* kilometres entered in the history */
extern volatile uint8 last_speeds[TOTAL_BARS];   /* km/h per kilometre, [0] oldest */

/* Reset the ride state: all figures 0, stopped, history all 1. */
void initialize_global_parameters(void);

/* Revolution handler, installed on timer 4 by startWheelEmulator; it
 * acknowledges BIT_WHEELEMULATOR. */
__attribute__((interrupt("IRQ"))) void wheelTickHandler(void);

} /* extern "C" */

#endif /* PROYECTO_H */
