/*
 * Date and time entry: the seven fields typed on the keypad one after the
 * other, each asked again until it is in range, then set in the clock and
 * read back to the console.
 */
#ifndef DATE_TIME_H
#define DATE_TIME_H

#include "common_types.h"
#include "rtc.h"

extern "C" {

/* The whole dialog; returns once the clock has been set. */
void set_date_time(void);

/* Draw the prompt of field field_no (0 year ... 6 second), read it until
 * it is valid and store it in *settings. */
void set_date_field(rtc_time_t *settings, uint8 field_no);

/* TRUE if every field of *date is in the range the entry accepts: year
 * 0-99, month 1-12, weekday 1-7, day 1-31, hour 0-23, minute and second
 * 0-59. */
boolean correct_date_time(const rtc_time_t *date);

} /* extern "C" */

#endif /* DATE_TIME_H */
