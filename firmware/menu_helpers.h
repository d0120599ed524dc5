/*
 * The frame every menu screen and the date entry share: a title bar with
 * the clock's date, numbered menu lines 15 pixels apart, and the OK/cancel
 * footer. These only draw; they never clear the screen or read keys.
 */
#ifndef MENU_HELPERS_H
#define MENU_HELPERS_H

#include "common_types.h"

#define MARGIN_LEFT 10

extern "C" {

/* Black bands at rows 0-4 and 40-44, the title at (10,20) and the date
 * day/month/year at y = 20 from x = 220; writes "Wday is: " with the
 * weekday's name on the console. */
void print_title_header(const char *s);

/* Line idx at y = get_menu_item_height(idx): the number at x = 10, ".- "
 * at 20 and the text at 44. */
void print_menu_line(uint8 idx, const char *s);

/* 65 + 15 * idx */
uint16 get_menu_item_height(uint8 idx);

/* Black bands at rows 210-211 and 238-239 with the two key texts at
 * y = 215 between them. */
void print_ok_cancel_footer(void);

/* The three letters of the weekday (1 = "sun" ... 7 = "sat", "ERR" for
 * any other value) into s[0..2]; no terminator is written. */
void wday_to_string(uint8 wday, char *s);

} /* extern "C" */

#endif /* MENU_HELPERS_H */
