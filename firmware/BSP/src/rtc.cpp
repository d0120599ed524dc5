/*
 * Real-time clock: the BCD registers of the S3C44B0X clock, converted to
 * and from the plain numbers of rtc_time_t. The registers are read and
 * written only while RTCCON's enable bit is set.
 */
#include "rtc.h"
#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

/* ------------------------------------------------------------------ */
/* Local definitions                                                   */

/* Start-up date, in BCD: Tuesday 1 January 2013, 00:00:00 */
static constexpr uint32 INITYEAR = 0x13;
static constexpr uint32 INITMON = 0x01;
static constexpr uint32 INITDAY = 0x01;
static constexpr uint32 INITDATE = 0x03;   /* 1 = Sunday */
static constexpr uint32 INITHOUR = 0x00;
static constexpr uint32 INITMIN = 0x00;
static constexpr uint32 INITSEC = 0x00;

static constexpr uint8 to_bcd(uint8 v)
{
    return (uint8)((v / 10) * 16 + v % 10);
}

static constexpr uint8 from_bcd(uint32 b)
{
    return (uint8)(((b >> 4) & 0xf) * 10 + (b & 0xf));
}

static_assert(to_bcd(0) == 0x00 && to_bcd(45) == 0x45 && to_bcd(99) == 0x99);
static_assert(from_bcd(0x00) == 0 && from_bcd(0x59) == 59 && from_bcd(0x99) == 99);
static_assert(to_bcd(100) == 0xa0, "beyond 99: not BCD, written as it comes");

/* ------------------------------------------------------------------ */
/* Local functions                                                     */

static void read_all(rtc_time_t *t)
{
    t->year = from_bcd(BCDYEAR);
    t->mon = from_bcd(BCDMON);
    t->mday = from_bcd(BCDDAY);
    t->wday = from_bcd(BCDDATE);
    t->hour = from_bcd(BCDHOUR);
    t->min = from_bcd(BCDMIN);
    t->sec = from_bcd(BCDSEC);
}

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */

extern "C" void rtc_init(void)
{
    power_on(RTC);

    TICNT = 0;
    RTCALM = 0;
    RTCRST = 0;

    RTCCON = RTCCON_RTCEN;
    BCDYEAR = INITYEAR;
    BCDMON = INITMON;
    BCDDAY = INITDAY;
    BCDDATE = INITDATE;
    BCDHOUR = INITHOUR;
    BCDMIN = INITMIN;
    BCDSEC = INITSEC;

    ALMYEAR = 0;
    ALMMON = 0;
    ALMDAY = 0;
    ALMHOUR = 0;
    ALMMIN = 0;
    ALMSEC = 0;
    RTCCON &= ~RTCCON_RTCEN;
}

extern "C" void rtc_puttime(rtc_time_t *rtc_time)
{
    RTCCON |= RTCCON_RTCEN;
    BCDYEAR = to_bcd(rtc_time->year);
    BCDMON = to_bcd(rtc_time->mon);
    BCDDAY = to_bcd(rtc_time->mday);
    BCDDATE = to_bcd(rtc_time->wday);
    BCDHOUR = to_bcd(rtc_time->hour);
    BCDMIN = to_bcd(rtc_time->min);
    BCDSEC = to_bcd(rtc_time->sec);
    RTCCON &= ~RTCCON_RTCEN;
}

extern "C" void rtc_gettime(rtc_time_t *rtc_time)
{
    RTCCON |= RTCCON_RTCEN;
    read_all(rtc_time);
    /* Seconds at 0: the clock may have carried into the minute (and on)
     * while the others were read, so all of them are taken again, once. */
    if (rtc_time->sec == 0)
        read_all(rtc_time);
    RTCCON &= ~RTCCON_RTCEN;
}

extern "C" void rtc_open(void (*isr)(void), uint8 tick_count)
{
    pISR_TICK = (uint32)isr;
    I_ISPC = BIT_TICK;
    reg_modify(INTMSK, BIT_GLOBAL | BIT_TICK, 0);
    TICNT = (tick_count & TICNT_COUNT_MASK) | TICNT_INT_ENABLE;
}

extern "C" void rtc_close(void)
{
    TICNT = 0;
    reg_modify(INTMSK, 0, BIT_TICK);
    pISR_TICK = (uint32)isr_TICK_dummy;
}
