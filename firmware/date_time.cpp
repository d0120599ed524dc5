/*
 * Date and time entry.
 *
 * Field n has its row at y = 60 + 15 n: the prompt at x = 10, the input
 * area x 150-199, the digits echoed at x = 150 and 160. A field takes
 * exactly one (weekday) or two digit keys; any other key rejects it.
 * Each field is checked alone: day 31 of month 2 passes.
 */
#include "date_time.h"

#include "keypad.h"
#include "lcd.h"
#include "menu_helpers.h"
#include "uart.h"
#include "visualization.h"

#define DEBUG 1   /* entry traces */
#include "trace.h"

/* ------------------------------------------------------------------ */
/* Local definitions                                                   */

/* Field numbers, also the order of entry */
enum : uint8 { YEAR = 0, MON = 1, WDAY = 2, MDAY = 3, HOUR = 4, MIN = 5, SEC = 6 };
static constexpr uint8 NUM_FIELDS = 7;

static constexpr uint16 HEIGHT_START = 60;
static constexpr uint16 V_PADDING = 15;
static constexpr uint16 PROMPT_POS = 10;
static constexpr uint16 INPUT_START = 150;
static constexpr uint16 INPUT_END = 200;       /* excluded */
static constexpr uint16 INPUT_HEIGHT = 16;
static constexpr uint16 SECOND_DIGIT_POS = 160;

static constexpr uint8 ERROR = 0xff;   /* rejected entry, out of every range */
/* Every row fits the 8-bit row argument of read_number. */
static_assert(HEIGHT_START + V_PADDING * (NUM_FIELDS - 1) <= 0xff);

struct field_range {
    uint8 min, max;
};

static constexpr field_range RANGES[NUM_FIELDS] = {
    {0, 99}, {1, 12}, {1, 7}, {1, 31}, {0, 23}, {0, 59}, {0, 59},
};
static_assert(RANGES[WDAY].max == 7 && RANGES[SEC].max == 59);
/* The sentinel is rejected by every field. */
static_assert(ERROR > RANGES[YEAR].max && ERROR > RANGES[MDAY].max);

/* ------------------------------------------------------------------ */
/* Local functions                                                     */

static const char *get_field_msg(uint8 field_no)
{
    switch (field_no) {
    case YEAR: return "Year    (0-99): ";
    case MON:  return "Month   (1-12): ";
    case WDAY: return "Weekday (1- 7): ";
    case MDAY: return "Day     (1-31): ";
    case HOUR: return "Hour    (0-23): ";
    case MIN:  return "Minute  (0-59): ";
    case SEC:  return "Second  (0-59): ";
    default:   return "err";
    }
}

/* One or two digit keys echoed at row padding_top; the number, or ERROR
 * at the first key that is not a digit. */
static uint8 read_number(uint8 padding_top, uint8 n_digits)
{
    lcd_clear_section(INPUT_START, padding_top, INPUT_END, (uint16)(padding_top + INPUT_HEIGHT));

    const uint8 first = keypad_getchar();
    if (first > 9)
        return ERROR;
    lcd_putint(INPUT_START, padding_top, BLACK, first);
    if (n_digits != 2)
        return first;

    const uint8 second = keypad_getchar();
    if (second > 9)
        return ERROR;
    lcd_putint(SECOND_DIGIT_POS, padding_top, BLACK, second);
    return (uint8)(first * 10 + second);
}

static boolean correct_date_field(uint8 field_no, uint8 field_value)
{
    if (field_no >= NUM_FIELDS)
        return TRUE;
    return field_value >= RANGES[field_no].min && field_value <= RANGES[field_no].max;
}

static void assign_date_field(rtc_time_t *settings, uint8 field_no, uint8 field_value)
{
    switch (field_no) {
    case YEAR: settings->year = field_value; break;
    case MON:  settings->mon = field_value; break;
    case WDAY: settings->wday = field_value; break;
    case MDAY: settings->mday = field_value; break;
    case HOUR: settings->hour = field_value; break;
    case MIN:  settings->min = field_value; break;
    case SEC:  settings->sec = field_value; break;
    default:   break;
    }
}

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */

extern "C" void set_date_field(rtc_time_t *settings, uint8 field_no)
{
    const uint8 y = (uint8)(HEIGHT_START + V_PADDING * field_no);
    lcd_puts(PROMPT_POS, y, BLACK, get_field_msg(field_no));

    uint8 field_value;
    do {
        trace_value("Asking for field_no = ", field_no);
        field_value = read_number(y, field_no == WDAY ? 1 : 2);
    } while (!correct_date_field(field_no, field_value));

    assign_date_field(settings, field_no, field_value);
    trace_value("Assigned value for field_no = ", field_no);
}

extern "C" boolean correct_date_time(const rtc_time_t *date)
{
    return correct_date_field(YEAR, date->year) && correct_date_field(MON, date->mon) &&
           correct_date_field(WDAY, date->wday) && correct_date_field(MDAY, date->mday) &&
           correct_date_field(HOUR, date->hour) && correct_date_field(MIN, date->min) &&
           correct_date_field(SEC, date->sec);
}

extern "C" void set_date_time(void)
{
    trace("DISPLAY: time & date settings menu\n");
    lcd_clear();
    print_title_header("Time and date settings");
    print_ok_cancel_footer();

    rtc_time_t new_settings;
    for (uint8 field_no = YEAR; field_no <= SEC; field_no++)
        set_date_field(&new_settings, field_no);

    rtc_puttime(&new_settings);

    rtc_time_t debug_settings;
    rtc_gettime(&debug_settings);
    trace("Date and time were updated to:\n\n");
    trace_value("Year    - ", debug_settings.year);
    trace_value("Month   - ", debug_settings.mon);
    trace_value("Weekday - ", debug_settings.wday);
    trace_value("Day     - ", debug_settings.mday);
    trace_value("Hour    - ", debug_settings.hour);
    trace_value("Minute  - ", debug_settings.min);
    trace_value("Second  - ", debug_settings.sec);
}
