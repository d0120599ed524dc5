/*
 * Real-time clock: the S3C44B0X's BCD clock read and set as plain numbers.
 */
#ifndef RTC_H
#define RTC_H

#include "common_types.h"

/* Date and time, plain (not BCD) values. */
typedef struct {
    uint8 sec;    /* 0..59 */
    uint8 min;    /* 0..59 */
    uint8 hour;   /* 0..23 */
    uint8 mday;   /* 1..31, day of the month */
    uint8 wday;   /* 1..7, 1 = Sunday */
    uint8 mon;    /* 1..12 */
    uint8 year;   /* 0..99 within the century: 13 is 2013 */
} rtc_time_t;

static_assert(sizeof(rtc_time_t) == 7);

extern "C" {

/* Power the clock, switch tick and alarm off and set it to Tuesday
 * 1 January 2013, 00:00:00. */
void rtc_init(void);

/* Set the clock from *rtc_time. Fields are written as they are. */
void rtc_puttime(rtc_time_t *rtc_time);

/* Read the clock into *rtc_time, consistently across a carry. */
void rtc_gettime(rtc_time_t *rtc_time);

/* Install isr as the tick handler and start a tick interrupt every
 * (tick_count + 1) / 128 s (tick_count 0..127); isr acknowledges BIT_TICK. */
void rtc_open(void (*isr)(void), uint8 tick_count);

/* Stop the tick interrupt, mask it and put its default handler back. */
void rtc_close(void);

} /* extern "C" */

#endif /* RTC_H */
