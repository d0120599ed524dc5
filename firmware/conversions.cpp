/*
 * Unit conversions. Distances in cm, times in units of 100 us.
 */
#include "conversions.h"

// Plain integer arithmetic with no shared state: totals are split by dividing into the largest
// unit and subtracting what it already covers, and speeds are scaled before they are divided.
static constexpr uint32 CM_PER_KM = 100000;
static constexpr uint32 CM_PER_M = 100;
static constexpr uint32 UNITS_PER_HOUR = 36000000;
static constexpr uint32 UNITS_PER_MINUTE = 600000;
static constexpr uint32 UNITS_PER_SECOND = 10000;

extern "C" t_formatted_distance get_formatted_distance(uint32 total_dist_cm)
{
    t_formatted_distance d;
    const uint32 km = total_dist_cm / CM_PER_KM;
    d.kilometers = (uint16)km;
    // For 250075 cm, km is 2 and the metres are 2500 - 2000 = 500; the last 75 cm are dropped.
    d.meters = (uint16)(total_dist_cm / CM_PER_M - 1000 * km);
    return d;
}

extern "C" t_formatted_time get_formatted_time(uint32 total_time_dms)
{
    t_formatted_time t;
    const uint32 h = total_time_dms / UNITS_PER_HOUR;
    const uint32 m = total_time_dms / UNITS_PER_MINUTE - 60 * h;
    t.hours = (uint16)h;
    t.minutes = (uint16)m;
    // For 37250000 units, h is 1, m is 62 - 60 = 2 and the seconds are 3725 - 120 - 3600 = 5.
    t.seconds = (uint16)(total_time_dms / UNITS_PER_SECOND - 60 * m - 3600 * h);
    return t;
}

/* cm per 100 us to km/h: 360; to m/s: 100 */
extern "C" t_formatted_speed_kmh get_formatted_speed_kmh(uint32 wheel_perimeter, uint16 lap_time)
{
    t_formatted_speed_kmh s;
    // Multiplying first keeps the fraction until the end: 219 cm in 1000 units gives 78840 / 1000
    // = 78.
    s.km_h = lap_time == 0 ? 0 : (uint16)(wheel_perimeter * 360 / lap_time);
    return s;
}

extern "C" t_formatted_speed_ms get_formatted_speed_ms(uint32 wheel_perimeter, uint16 lap_time)
{
    t_formatted_speed_ms s;
    s.m_s = lap_time == 0 ? 0 : (uint16)(wheel_perimeter * 100 / lap_time);
    return s;
}
