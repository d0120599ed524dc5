/*
 * Conversions of the raw ride figures (cm, 100 us units) into display
 * units. Every result is truncated.
 */
#ifndef CONVERSIONS_H
#define CONVERSIONS_H

#include <cstddef>

#include "common_types.h"

typedef struct {
    uint16 kilometers;
    uint16 meters;   /* within the current kilometre, 0..999 */
} t_formatted_distance;

typedef struct {
    uint16 hours;
    uint16 minutes;  /* 0..59 */
    uint16 seconds;  /* 0..59 */
} t_formatted_time;

typedef struct {
    uint16 km_h;
} t_formatted_speed_kmh;

typedef struct {
    uint16 m_s;
} t_formatted_speed_ms;

static_assert(sizeof(t_formatted_distance) == 4 && offsetof(t_formatted_distance, meters) == 2);
static_assert(sizeof(t_formatted_time) == 6 && offsetof(t_formatted_time, minutes) == 2 &&
              offsetof(t_formatted_time, seconds) == 4);
static_assert(sizeof(t_formatted_speed_kmh) == 2 && sizeof(t_formatted_speed_ms) == 2);

extern "C" {

/* Whole kilometres and the metres of the current kilometre. */
t_formatted_distance get_formatted_distance(uint32 total_dist_cm);

/* Hours, minutes and seconds of a time in 100 us units. */
t_formatted_time get_formatted_time(uint32 total_time_dms);

/* Speed of one revolution of wheel_perimeter cm in lap_time units of
 * 100 us, in km/h and in m/s; 0 for a lap time of 0. */
t_formatted_speed_kmh get_formatted_speed_kmh(uint32 wheel_perimeter, uint16 lap_time);
t_formatted_speed_ms get_formatted_speed_ms(uint32 wheel_perimeter, uint16 lap_time);

} /* extern "C" */

#endif /* CONVERSIONS_H */
