/*
 * The menu screens and the ride screen's loop.
 *
 * Every menu screen is drawn whole (console trace, title bar with the
 * date, numbered lines), waits for one key with keypad_getchar, acts and
 * is drawn again unless the key leaves it. The ride screen is refreshed
 * twice a second by timer 0 and reads keys through the keypad interrupt:
 * E starts or stops the ride, F leaves it.
 */
#ifndef MENU_H
#define MENU_H

#include "common_types.h"

extern "C" {

extern volatile boolean REFRESH_FLAG;   /* a ride screen redraw is due */

/* The root screen: 0 settings, 1 ride screen. Never returns. */
[[noreturn]] void display_main_menu(void);

/* 0 date entry, 1 wheel size, 2 body settings, 3 restore the date from the
 * EEPROM, 4 save it there; returns on F. */
void display_settings_menu(void);

/* Keys 0-4 set WHEEL_PERIMETER to 160, 192, 207, 219 or 231 cm and
 * return; F returns with it unchanged. */
void wheel_settings(void);

/* Screens that offer only the way back: return on F. */
void body_settings(void);
void display_workout_menu(void);

/* The ride screen, until key F. The ride goes on when it is left. */
void display_statistics_menu(void);

/* Timer-0 handler of the ride screen: requests a redraw. */
__attribute__((interrupt("IRQ"))) void set_refresh_flag(void);

} /* extern "C" */

#endif /* MENU_H */
