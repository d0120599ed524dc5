/*
 * Ride state, the wheel-revolution handler, and the firmware's entry point.
 */
#include "proyecto.h"

#include "iic.h"
#include "keypad.h"
#include "lcd.h"
#include "leds.h"
#include "menu.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"
#include "uart.h"
#include "wheelEmulator.h"

#define DEBUG 1   /* console traces */
#include "trace.h"

/* ------------------------------------------------------------------ */
/* Local definitions                                                   */

/* d cm in t units of 100 us is 360 * d / t km/h */
static constexpr uint32 KMH_FACTOR = 360;
static constexpr uint32 CM_PER_KM = 100000;
/* a kilometre in t units of 100 us is 36000000 / t km/h */
static constexpr uint32 KM_KMH_FACTOR = CM_PER_KM * KMH_FACTOR;
static_assert(KM_KMH_FACTOR == 36000000);

static constexpr uint8 START_SPEED_INDEX = 10;

/* ------------------------------------------------------------------ */
/* Ride state                                                          */

extern "C" {
volatile uint32 WHEEL_PERIMETER;
volatile uint32 TOTAL_DISTANCE;
volatile uint32 TOTAL_TIME;
volatile uint16 LAST_LAP_TIME;
volatile uint32 CURRENT_SPEED;
volatile uint32 AVERAGE_SPEED;
volatile uint32 MAXIMUM_SPEED;
volatile boolean RUNNING;
volatile boolean FIRST_TICK = TRUE;
volatile uint16 LAST_KILOMETER_NO;
volatile uint8 last_speeds[TOTAL_BARS];
}

static volatile uint32 LAST_KILOMETER_TIME;   /* time in the current kilometre */

/* ------------------------------------------------------------------ */
/* Local functions                                                     */

/* A counted revolution: lap time, totals, speeds and, at a kilometre
 * boundary, the kilometre's average in the history. */
static void count_revolution(void)
{
    /* Restart the stopwatch first, so that the work below is not lost
     * from the next lap. */
    const uint16 lap = timer3_stop();
    timer3_start();
    LAST_LAP_TIME = lap;

    const uint32 perimeter = WHEEL_PERIMETER;
    if (perimeter != 0)
        TOTAL_DISTANCE = TOTAL_DISTANCE + perimeter;
    TOTAL_TIME = TOTAL_TIME + lap;

    const uint32 speed = lap != 0 ? perimeter * KMH_FACTOR / lap : 0;
    CURRENT_SPEED = speed;
    trace_value("current speed:", speed);

    /* Up to 41 bits before the division: more than 119.3 km of distance
     * overflows 32 bits. */
    const uint32 distance = TOTAL_DISTANCE;
    const uint32 time = TOTAL_TIME;
    AVERAGE_SPEED = time != 0 ? (uint32)((uint64)distance * KMH_FACTOR / time) : 0;

    if (speed > MAXIMUM_SPEED)
        MAXIMUM_SPEED = speed;

    LAST_KILOMETER_TIME = LAST_KILOMETER_TIME + lap;
    const uint16 km_actual = (uint16)(distance / CM_PER_KM);
    if (km_actual != LAST_KILOMETER_NO) {
        trace_value("total km completed: ", km_actual);
        const uint32 km_time = LAST_KILOMETER_TIME;
        const uint32 km_speed = km_time != 0 ? KM_KMH_FACTOR / km_time : 0;
        /* A history entry holds 0..255 km/h: faster kilometres are kept
         * as 255, drawn full height like every entry of 100 or more. */
        push_back(last_speeds, km_speed > 255 ? 255 : (uint8)km_speed);
        trace_value("push back: ", km_speed);
        LAST_KILOMETER_NO = LAST_KILOMETER_NO + 1;
        LAST_KILOMETER_TIME = 0;
    }
}

/* ------------------------------------------------------------------ */
/* Interrupt handlers                                                  */

extern "C" __attribute__((interrupt("IRQ"))) void wheelTickHandler(void)
{
    led_toggle(LEFT_LED);
    if (RUNNING) {
        if (FIRST_TICK) {
            /* First revolution of a ride: only start timing. */
            FIRST_TICK = FALSE;
            led_toggle(RIGHT_LED);
            timer3_start();
        } else {
            count_revolution();
        }
    }
    I_ISPC = BIT_WHEELEMULATOR;
}

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */

extern "C" void initialize_global_parameters(void)
{
    WHEEL_PERIMETER = 0;
    TOTAL_DISTANCE = 0;
    TOTAL_TIME = 0;
    LAST_LAP_TIME = 0;
    RUNNING = FALSE;
    FIRST_TICK = TRUE;
    CURRENT_SPEED = 0;
    AVERAGE_SPEED = 0;
    MAXIMUM_SPEED = 0;
    LAST_KILOMETER_NO = 0;
    initialize_speed_bars(last_speeds);
    LAST_KILOMETER_TIME = 0;
}

int main(void)
{
    sys_init();
    uart0_init();
    lcd_init();
    leds_init();
    keypad_init();
    rtc_init();
    timers_init();
    iic_init();

    trace("\n\nBooting up system...\n\n");
    lcd_clear();   /* white before the panel shows it */
    lcd_on();

    trace("Starting wheel emulator...\n");
    startWheelEmulator(wheelTickHandler, START_SPEED_INDEX);

    trace("Initializing global parameters...\n");
    initialize_global_parameters();

    trace("Giving control to GUI...\n");
    display_main_menu();   /* never returns */
}
