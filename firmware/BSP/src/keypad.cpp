/*
 * Keypad: a byte read in bank 3 at an offset with one of address bits 1..4
 * low returns that scan line's four keys in its low bits, 0 for a key held.
 * The any-key line is port G pin 1 (EINT1): 0 while any key is held.
 *
 * The driver keeps no state: every operation reads the hardware. The waits
 * are busy loops on that line and the calibrated software delay; only the
 * timed reads use timer 3.
 */
#include "keypad.h"
#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

/* ------------------------------------------------------------------ */
/* Local definitions                                                   */

#define KEYPAD_BYTE(offset) (*(volatile uint8 *)(KEYPAD_ADDR + (offset)))

static constexpr uint32 SCAN_LINES = 4;
static constexpr uint32 KEYS_PER_LINE = 4;
static constexpr uint8 LINE_KEYS_MASK = 0xf;

/* Offsets of the four scan lines, the one of address bit n + 1 low at n:
 * keypad_scan and keypad_status read different offsets of the same lines. */
static constexpr uint32 SCAN_OFFSET[SCAN_LINES] = {0x1c, 0x1a, 0x16, 0x0e};
static constexpr uint32 STATUS_OFFSET[SCAN_LINES] = {0xfd, 0xfb, 0xf7, 0xef};

/* Exactly address bit n + 1 of the 5 low bits is 0 at both offsets of line n. */
static constexpr bool selects_line(uint32 offset, uint32 line)
{
    return ((~offset & 0x1e) == (2u << line));
}
static_assert(selects_line(SCAN_OFFSET[0], 0) && selects_line(SCAN_OFFSET[1], 1) &&
              selects_line(SCAN_OFFSET[2], 2) && selects_line(SCAN_OFFSET[3], 3));
static_assert(selects_line(STATUS_OFFSET[0], 0) && selects_line(STATUS_OFFSET[1], 1) &&
              selects_line(STATUS_OFFSET[2], 2) && selects_line(STATUS_OFFSET[3], 3));

/* 100 us ticks of timer 3 in a millisecond */
static constexpr uint16 TICKS_PER_MS = 10;

/* ------------------------------------------------------------------ */
/* Local functions                                                     */

static inline bool any_key_down(void)
{
    return (PDATG & PDATG_PG1) == 0;
}

static void wait_while_up(void)
{
    while (!any_key_down())
        ;
}

static void wait_while_down(void)
{
    while (any_key_down())
        ;
}

/* The code of the highest data bit that reads 0 in the keys of line (bit 3
 * is the line's first code), or KEYPAD_FAILURE. */
static uint8 line_code(uint32 line, uint8 keys)
{
    for (uint32 bit = KEYS_PER_LINE; bit-- > 0;)
        if ((keys & (1u << bit)) == 0)
            return (uint8)(line * KEYS_PER_LINE + (KEYS_PER_LINE - 1 - bit));
    return KEYPAD_FAILURE;
}

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */

extern "C" void keypad_init(void)
{
    power_on(GPIO);
    PCONB |= PCONB_NGCS3;
    PCONG |= PCONG_PG1_EINT1;
    PUPG &= ~PUPG_PG1;   /* 0: pull-up on */
    reg_modify(EXTINT, EXTINT_FIELD_MASK(1), EXTINT_FALLING_EDGE << EXTINT_SHIFT(1));
    timers_init();
}

extern "C" uint8 keypad_scan(void)
{
    /* Four single reads with nothing between them: the smallest code wins. */
    const uint8 line0 = KEYPAD_BYTE(SCAN_OFFSET[0]) & LINE_KEYS_MASK;
    if (line0 != LINE_KEYS_MASK)
        return line_code(0, line0);
    const uint8 line1 = KEYPAD_BYTE(SCAN_OFFSET[1]) & LINE_KEYS_MASK;
    if (line1 != LINE_KEYS_MASK)
        return line_code(1, line1);
    const uint8 line2 = KEYPAD_BYTE(SCAN_OFFSET[2]) & LINE_KEYS_MASK;
    if (line2 != LINE_KEYS_MASK)
        return line_code(2, line2);
    const uint8 line3 = KEYPAD_BYTE(SCAN_OFFSET[3]) & LINE_KEYS_MASK;
    if (line3 != LINE_KEYS_MASK)
        return line_code(3, line3);
    return KEYPAD_FAILURE;
}

extern "C" uint8 keypad_status(uint8 scancode)
{
    if (scancode > KEYPAD_KEYF)
        return KEY_UP;
    const uint32 line = scancode / KEYS_PER_LINE;
    const uint32 bit = KEYS_PER_LINE - 1 - scancode % KEYS_PER_LINE;
    return (KEYPAD_BYTE(STATUS_OFFSET[line]) & (1u << bit)) == 0 ? KEY_DOWN : KEY_UP;
}

extern "C" uint8 keypad_getchar(void)
{
    wait_while_up();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    const uint8 code = keypad_scan();
    wait_while_down();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    return code;
}

extern "C" uint8 keypad_getchartime(uint16 *ms)
{
    wait_while_up();
    timer3_start();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    const uint8 code = keypad_scan();
    wait_while_down();
    *ms = (uint16)(timer3_stop() / TICKS_PER_MS);
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    return code;
}

extern "C" uint8 keypad_timeout_getchar(uint16 ms)
{
    /* The tick count is cut to 16 bits: at most 6553 ms. */
    timer3_start_timeout((uint16)(ms * TICKS_PER_MS));
    while (!any_key_down() && !timer3_timeout())
        ;
    if (timer3_timeout())
        return KEYPAD_TIMEOUT;
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    const uint8 code = keypad_scan();
    while (any_key_down() && !timer3_timeout())
        ;
    if (timer3_timeout())
        return KEYPAD_TIMEOUT;
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    return code;
}

extern "C" void keypad_wait_keydown(uint8 scancode)
{
    for (;;) {
        wait_while_up();
        sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
        if (keypad_scan() == scancode)
            return;
        wait_while_down();
        sw_delay_ms(KEYPAD_KEYUP_DELAY);
    }
}

extern "C" void keypad_wait_keyup(uint8 scancode)
{
    for (;;) {
        wait_while_up();
        sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
        const bool match = keypad_scan() == scancode;
        wait_while_down();
        sw_delay_ms(KEYPAD_KEYUP_DELAY);
        if (match)
            return;
    }
}

extern "C" void keypad_wait_any_keydown(void)
{
    wait_while_up();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

extern "C" void keypad_wait_any_keyup(void)
{
    wait_while_up();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    wait_while_down();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

extern "C" void keypad_open(void (*isr)(void))
{
    pISR_KEYPAD = (uint32)isr;
    I_ISPC = BIT_KEYPAD;   /* a press made while closed is not delivered */
    reg_modify(INTMSK, BIT_GLOBAL | BIT_KEYPAD, 0);
}

extern "C" void keypad_close(void)
{
    reg_modify(INTMSK, 0, BIT_KEYPAD);
    pISR_KEYPAD = (uint32)isr_KEYPAD_dummy;
}
