/*
 * Menu screens and the ride screen's loop.
 *
 * Ride screen keys: the keypad interrupt fires on every falling edge of
 * the any-key line, so contact bounce on press and on release raises
 * several interrupts for one press. The handler only stores the key it
 * scans; the loop acts on E or F once and then waits the press out (the
 * 30 ms settling time, the key held, the 100 ms settling time after its
 * release) before it takes keys again, dropping what the bounces stored.
 * The screen keeps being refreshed while the key is held.
 */
#include "menu.h"

#include "date_time.h"
#include "keypad.h"
#include "lcd.h"
#include "memory.h"
#include "menu_helpers.h"
#include "proyecto.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "timers.h"
#include "uart.h"
#include "visualization.h"

#define DEBUG 1   /* screen and wheel traces */
#include "trace.h"

/* ------------------------------------------------------------------ */
/* Local definitions                                                   */

static constexpr uint16 REFRESH_PER_SECOND = 2;

struct wheel_size {
    const char *text;
    uint32 perimeter;   /* cm */
};

static constexpr wheel_size WHEEL_SIZES[] = {
    {"20 inch", 160}, {"24 inch", 192}, {"26 inch", 207}, {"27.5 inch", 219}, {"29 inch", 231},
};
static constexpr uint8 NUM_WHEEL_SIZES = sizeof(WHEEL_SIZES) / sizeof(WHEEL_SIZES[0]);
static_assert(NUM_WHEEL_SIZES == 5 && WHEEL_SIZES[3].perimeter == 219);

/* ------------------------------------------------------------------ */
/* Local variables                                                     */

extern "C" {
volatile boolean REFRESH_FLAG;
}

static volatile boolean EXIT_FLAG;
/* Last key stored by the keypad interrupt; no key before the first. */
static volatile uint8 KEYPAD_KEY = KEYPAD_FAILURE;

/* ------------------------------------------------------------------ */
/* Interrupt handlers                                                  */

extern "C" __attribute__((interrupt("IRQ"))) void set_refresh_flag(void)
{
    REFRESH_FLAG = TRUE;
    I_ISPC = BIT_TIMER0;
}

/* A scan that finds no key (a bounce caught open) leaves the stored key
 * as it is, so it cannot wipe a press the loop has not seen yet. */
static __attribute__((interrupt("IRQ"))) void keypad_key_isr(void)
{
    const uint8 key = keypad_scan();
    if (key != KEYPAD_FAILURE)
        KEYPAD_KEY = key;
    I_ISPC = BIT_KEYPAD;
}

/* ------------------------------------------------------------------ */
/* Local functions                                                     */

/* Start a stopped ride, or stop a running one: FIRST_TICK first, so the
 * revolution handler never counts the pause. */
static void toggle_ride(void)
{
    if (RUNNING) {
        FIRST_TICK = TRUE;
        RUNNING = FALSE;
    } else {
        RUNNING = TRUE;
    }
}

/* After a key has been acted on: let the press settle. */
static void settle_press(void)
{
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

/* Once the key acted on is up: let the release settle and drop the keys
 * its bounces stored. */
static void settle_release(void)
{
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    KEYPAD_KEY = KEYPAD_FAILURE;
}

/* A screen whose one line is the way back. */
static void back_only_screen(const char *trace_line, const char *title)
{
    uint8 option;
    do {
        trace(trace_line);
        lcd_clear();
        print_title_header(title);
        print_menu_line(0, "Back (F)");
        option = keypad_getchar();
    } while (option != KEYPAD_KEYF);
}

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */

extern "C" void display_statistics_menu(void)
{
    REFRESH_FLAG = FALSE;
    EXIT_FLAG = FALSE;
    timer0_open_tick(set_refresh_flag, REFRESH_PER_SECOND);
    keypad_open(keypad_key_isr);

    print_statistics_static_content();
    print_statistics_dynamic_content();

    uint8 held = KEYPAD_FAILURE;   /* key acted on and not yet released */
    while (!EXIT_FLAG) {
        if (REFRESH_FLAG) {
            print_statistics_dynamic_content();
            REFRESH_FLAG = FALSE;
        }
        if (held != KEYPAD_FAILURE) {
            if (keypad_status(held) == KEY_UP) {
                settle_release();
                held = KEYPAD_FAILURE;
            }
            continue;
        }
        const uint8 key = KEYPAD_KEY;
        if (key == KEYPAD_KEYF) {
            KEYPAD_KEY = KEYPAD_FAILURE;
            EXIT_FLAG = TRUE;
            /* Wait F out here, so the menu does not read it again. */
            settle_press();
            while (keypad_status(KEYPAD_KEYF) == KEY_DOWN)
                ;
            settle_release();
        } else if (key == KEYPAD_KEYE) {
            KEYPAD_KEY = KEYPAD_FAILURE;
            toggle_ride();
            settle_press();
            held = KEYPAD_KEYE;
        }
        /* Any other key is left in KEYPAD_KEY and does nothing. */
    }

    timer0_close();
    keypad_close();
}

extern "C" [[noreturn]] void display_main_menu(void)
{
    for (;;) {
        trace("DISPLAY: main menu\n");
        lcd_clear();
        print_title_header("Main menu");
        print_menu_line(0, "Settings");
        print_menu_line(1, "Statistics");

        const uint8 option = keypad_getchar();
        if (option == KEYPAD_KEY0)
            display_settings_menu();
        else if (option == KEYPAD_KEY1)
            display_statistics_menu();
    }
}

extern "C" void display_settings_menu(void)
{
    uint8 option;
    do {
        trace("DISPLAY: primary settings menu\n");
        lcd_clear();
        print_title_header("Settings");
        print_menu_line(0, "Set hour and date");
        print_menu_line(1, "Set wheel diameter");
        print_menu_line(2, "Set body weight");
        print_menu_line(3, "Set date from EEPROM");
        print_menu_line(4, "Save date to EEPROM");
        print_menu_line(5, "Back (F)");

        option = keypad_getchar();
        if (option == KEYPAD_KEY0) {
            set_date_time();
        } else if (option == KEYPAD_KEY1) {
            wheel_settings();
        } else if (option == KEYPAD_KEY2) {
            body_settings();
        } else if (option == KEYPAD_KEY3) {
            /* Only a date the entry itself would accept reaches the
             * clock; a new (0xff) or cleared (0x00) EEPROM holds none. */
            rtc_time_t date = mem_read_sys_date();
            if (correct_date_time(&date))
                rtc_puttime(&date);
            else
                trace("\nSaved date not valid: clock left unchanged\n");
        } else if (option == KEYPAD_KEY4) {
            mem_write_sys_date();
        }
    } while (option != KEYPAD_KEYF);
}

extern "C" void wheel_settings(void)
{
    uint8 option;
    do {
        trace("DISPLAY: wheel settings menu\n");
        lcd_clear();
        print_title_header("Wheel settings");
        for (uint8 i = 0; i < NUM_WHEEL_SIZES; i++)
            print_menu_line(i, WHEEL_SIZES[i].text);
        print_menu_line(NUM_WHEEL_SIZES, "Back (F)");

        option = keypad_getchar();
        if (option < NUM_WHEEL_SIZES) {
            WHEEL_PERIMETER = WHEEL_SIZES[option].perimeter;
            trace_value("wheel perimeter set to ", WHEEL_PERIMETER);
        }
    } while (option >= NUM_WHEEL_SIZES && option != KEYPAD_KEYF);
}

extern "C" void body_settings(void)
{
    back_only_screen("DISPLAY: body settings menu\n", "Body settings");
}

extern "C" void display_workout_menu(void)
{
    back_only_screen("DISPLAY: workout menu\n", "Workout menu");
}
