/*
 * Wheel emulator.
 *
 * Timers 4 and 5 count at 64 MHz / 256 / 16 = 15625 Hz (64 us per tick).
 * Timer 4 runs with auto-reload at the count of the current speed index;
 * timer 5 is a one-shot for the push-button debounce and auto-repeat.
 *
 * The push-button state machine is held in the hardware: the handlers in
 * pISR_PB and pISR_TIMER5, the edge selected in EXTINT and the masks.
 *
 *   waiting for a press   pbs_down_isr, falling edges, EINT4567 unmasked
 *   press debounce        EINT4567 masked, timer 5: 30 ms, timer5_down_isr
 *   held                  pbs_up_isr, rising edges, timer 5: 1 s then
 *                         100 ms per repeat, timer5_autoinc_isr
 *   release debounce      EINT4567 masked, timer 5: 100 ms, timer5_up_isr
 *
 * Each handler makes its whole state change; handlers do not nest.
 */
#include "wheelEmulator.h"

#include <array>

#include "s3c44b0x.h"
#include "system.h"

/* ------------------------------------------------------------------ */
/* Local definitions                                                   */

static constexpr uint32 NUM_SPEEDS = 100;
static constexpr uint8 MAX_SPEED_INDEX = NUM_SPEEDS - 1;

/* Ticks of one revolution at speed index 1: 7.2 s at 15625 Hz, i km/h at
 * index i for a 200 cm wheel. */
static constexpr uint32 TICKS_AT_INDEX_1 = 112500;

/* c[i] = 112500 / i rounded to nearest, halves up; index 1 does not fit
 * 16 bits and takes the largest count; index 0 has no period. */
static constexpr std::array<uint16, NUM_SPEEDS> make_speed_table()
{
    std::array<uint16, NUM_SPEEDS> t{};
    t[0] = 0;
    t[1] = 0xffff;
    for (uint32 i = 2; i < NUM_SPEEDS; i++)
        t[i] = (uint16)((2 * TICKS_AT_INDEX_1 + i) / (2 * i));
    return t;
}

static constexpr std::array<uint16, NUM_SPEEDS> c = make_speed_table();

static_assert(c[0] == 0 && c[1] == 65535 && c[2] == 56250 && c[8] == 14063);
static_assert(c[9] == 12500 && c[10] == 11250 && c[11] == 10227);
static_assert(c[72] == 1563 && c[99] == 1136);

/* Timer-5 counts, ticks of 64 us */
static constexpr uint16 PRESS_DEBOUNCE_TICKS = 469;     /* PB_KEYDOWN_DELAY */
static constexpr uint16 FIRST_REPEAT_TICKS = 15625;     /* 1 s */
static constexpr uint16 REPEAT_TICKS = 1563;            /* 100 ms */
static constexpr uint16 RELEASE_DEBOUNCE_TICKS = 1563;  /* PB_KEYUP_DELAY */

static constexpr uint32 ms_to_ticks(uint32 ms) { return (ms * 15625 + 500) / 1000; }
static_assert(PRESS_DEBOUNCE_TICKS == ms_to_ticks(PB_KEYDOWN_DELAY));
static_assert(RELEASE_DEBOUNCE_TICKS == ms_to_ticks(PB_KEYUP_DELAY));
static_assert(FIRST_REPEAT_TICKS == ms_to_ticks(1000) && REPEAT_TICKS == ms_to_ticks(100));

/* Push-button pins of port G */
static constexpr uint32 LEFT_PB_PIN = 1u << 6;
static constexpr uint32 RIGHT_PB_PIN = 1u << 7;

/* EXTINT bits 31..24: trigger of EINT6 and EINT7 */
static constexpr uint32 EXTINT_PB_MASK = EXTINT_FIELD_MASK(6) | EXTINT_FIELD_MASK(7);
static constexpr uint32 EXTINT_PB_FALLING =
    EXTINT_FALLING_EDGE << EXTINT_SHIFT(6) | EXTINT_FALLING_EDGE << EXTINT_SHIFT(7);
static constexpr uint32 EXTINT_PB_RISING =
    EXTINT_RISING_EDGE << EXTINT_SHIFT(6) | EXTINT_RISING_EDGE << EXTINT_SHIFT(7);
static_assert(EXTINT_PB_MASK == 0xffu << 24 && EXTINT_PB_FALLING == 0x22u << 24 &&
              EXTINT_PB_RISING == 0x44u << 24);

/* TCON fields of timers 4 and 5 */
static constexpr uint32 T4_SHIFT = TCON_SHIFT(4);
static constexpr uint32 T4_MASK = TCON_FIELD_MASK << T4_SHIFT;
static constexpr uint32 T4_LOAD = (TCON_AUTORELOAD | TCON_UPDATE) << T4_SHIFT;   /* 0xa */
static constexpr uint32 T4_RUN = (TCON_AUTORELOAD | TCON_START) << T4_SHIFT;     /* 0x9 */
static constexpr uint32 T4_REST = TCON_AUTORELOAD << T4_SHIFT;                   /* 0x8 */
static constexpr uint32 T5_SHIFT = TCON_SHIFT(5);
static constexpr uint32 T5_MASK = TCON_FIELD_MASK << T5_SHIFT;
static constexpr uint32 T5_LOAD = TCON_UPDATE << T5_SHIFT;                       /* 0x2 */
static constexpr uint32 T5_RUN = TCON_START << T5_SHIFT;                         /* 0x1 */

/* The five push-button handlers, installed by the module itself */
#define PB_HANDLER __attribute__((interrupt("IRQ"))) static void
PB_HANDLER pbs_down_isr(void);
PB_HANDLER timer5_down_isr(void);
PB_HANDLER timer5_autoinc_isr(void);
PB_HANDLER pbs_up_isr(void);
PB_HANDLER timer5_up_isr(void);

/* ------------------------------------------------------------------ */
/* Local variables                                                     */

static volatile uint8 ci;   /* current speed index, 0..99 */

/* ------------------------------------------------------------------ */
/* Local functions                                                     */

/* Reload timer 4 with the count of speed index i and restart it, so the
 * revolution in progress starts over. Index 0 has no period: timer 4 is
 * left stopped with a count of 0, and no revolution comes. */
static inline void timer4_set_speed(uint8 i)
{
    TCNTB4 = c[i];
    reg_modify(TCON, T4_MASK, T4_LOAD);
    reg_modify(TCON, T4_MASK, i == 0 ? T4_REST : T4_RUN);
}

/* One-shot of timer 5 for the given ticks. */
static inline void timer5_one_shot(uint16 ticks)
{
    TCNTB5 = ticks;
    reg_modify(TCON, T5_MASK, T5_LOAD);
    reg_modify(TCON, T5_MASK, T5_RUN);
}

static inline bool left_pressed(void) { return (PDATG & LEFT_PB_PIN) == 0; }
static inline bool right_pressed(void) { return (PDATG & RIGHT_PB_PIN) == 0; }

static inline void extint_pb_edges(uint32 edges)
{
    EXTINT = (EXTINT & ~EXTINT_PB_MASK) | edges;
}

/* Left lowers, right raises; left wins when both are pressed. The index
 * stops at 0 and 99. */
static void speed_step(void)
{
    uint8 i = ci;
    if (left_pressed()) {
        if (i > 0)
            i--;
    } else if (right_pressed()) {
        if (i < MAX_SPEED_INDEX)
            i++;
    }
    ci = i;
    timer4_set_speed(i);
}

/* Clear the pending flag of the button that reads pressed, left first. */
static inline void clear_pressed_pending(void)
{
    if (left_pressed())
        EXTINTPND = BIT_LEFTPB;
    else if (right_pressed())
        EXTINTPND = BIT_RIGHTPB;
}

/* Enter "waiting for a press" from a timer-5 handler. */
static void wait_for_press(void)
{
    INTMSK |= BIT_TIMER5;
    extint_pb_edges(EXTINT_PB_FALLING);
    pISR_PB = (uint32)pbs_down_isr;
    EXTINTPND = BIT_LEFTPB | BIT_RIGHTPB;
    I_ISPC = BIT_EINT4567;
    INTMSK &= ~(BIT_GLOBAL | BIT_EINT4567);
}

/* ------------------------------------------------------------------ */
/* Interrupt handlers                                                  */

/* Waiting for a press -> press debounce: mask the buttons for 30 ms. */
PB_HANDLER pbs_down_isr(void)
{
    INTMSK |= BIT_EINT4567;
    timer5_one_shot(PRESS_DEBOUNCE_TICKS);
    pISR_TIMER5 = (uint32)timer5_down_isr;
    I_ISPC = BIT_TIMER5;
    INTMSK &= ~(BIT_GLOBAL | BIT_TIMER5);
    clear_pressed_pending();
    I_ISPC = BIT_EINT4567;
}

/* Press debounce over -> held: step the speed, first repeat in 1 s, wait
 * for the release. A press already over (no button reads pressed) makes
 * no step and goes back to waiting for a press. */
PB_HANDLER timer5_down_isr(void)
{
    if (!left_pressed() && !right_pressed()) {
        wait_for_press();
        I_ISPC = BIT_TIMER5;
        return;
    }
    speed_step();
    timer5_one_shot(FIRST_REPEAT_TICKS);
    pISR_TIMER5 = (uint32)timer5_autoinc_isr;
    extint_pb_edges(EXTINT_PB_RISING);
    pISR_PB = (uint32)pbs_up_isr;
    EXTINTPND = BIT_LEFTPB | BIT_RIGHTPB;
    I_ISPC = BIT_EINT4567;
    INTMSK &= ~(BIT_GLOBAL | BIT_EINT4567);
    I_ISPC = BIT_TIMER5;
}

/* Held -> held: step again every repeat period. */
PB_HANDLER timer5_autoinc_isr(void)
{
    speed_step();
    timer5_one_shot(REPEAT_TICKS);
    pISR_TIMER5 = (uint32)timer5_autoinc_isr;
    I_ISPC = BIT_TIMER5;
}

/* Held -> release debounce: mask the buttons for 100 ms; this replaces a
 * pending repeat. */
PB_HANDLER pbs_up_isr(void)
{
    INTMSK |= BIT_EINT4567;
    timer5_one_shot(RELEASE_DEBOUNCE_TICKS);
    pISR_TIMER5 = (uint32)timer5_up_isr;
    clear_pressed_pending();
    I_ISPC = BIT_EINT4567;
}

/* Release debounce over -> waiting for a press. */
PB_HANDLER timer5_up_isr(void)
{
    wait_for_press();
    I_ISPC = BIT_TIMER5;
}

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */

extern "C" void startWheelEmulator(void (*isr)(void), uint8 initialSpeedIndex)
{
    CLKCON |= CLKCON_TIMER | CLKCON_BDMA | CLKCON_GPIO;
    reg_modify(TCFG0, 0, TCFG0_PRESCALER_MASK(2));     /* prescaler 2 = 255 */
    reg_modify(TCFG1, TCFG1_MUX_MASK(4), TCFG1_DIV16 << TCFG1_SHIFT(4));
    reg_modify(TCFG1, TCFG1_MUX_MASK(5), TCFG1_DIV16 << TCFG1_SHIFT(5));

    /* Both timers at rest, their interrupts masked */
    TCNTB4 = 0;
    reg_modify(TCON, T4_MASK, T4_LOAD);
    reg_modify(INTMSK, 0, BIT_TIMER4);
    TCNTB5 = 0;
    reg_modify(TCON, T5_MASK, T5_LOAD);
    reg_modify(INTMSK, 0, BIT_TIMER5);

    /* Push buttons: EINT6 and EINT7 with pull-ups, falling edges */
    PCONG |= PCONG_PG6_EINT6 | PCONG_PG7_EINT7;
    PUPG &= ~(PUPG_PG6 | PUPG_PG7);
    extint_pb_edges(EXTINT_PB_FALLING);
    pISR_PB = (uint32)pbs_down_isr;
    EXTINTPND = BIT_LEFTPB | BIT_RIGHTPB;
    I_ISPC = BIT_EINT4567;
    reg_modify(INTMSK, BIT_GLOBAL | BIT_EINT4567, 0);

    /* Revolutions */
    pISR_TIMER4 = (uint32)isr;
    ci = initialSpeedIndex > MAX_SPEED_INDEX ? MAX_SPEED_INDEX : initialSpeedIndex;
    timer4_set_speed(ci);
    I_ISPC = BIT_TIMER4;
    reg_modify(INTMSK, BIT_GLOBAL | BIT_TIMER4, 0);
}
