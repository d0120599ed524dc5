/*
 * Menu screen helpers.
 */
#include "menu_helpers.h"

#include "lcd.h"
#include "rtc.h"
#include "uart.h"

// Draws the parts that the menu and entry screens share: title bar with date, numbered lines and
// key footer. Nothing here clears the display or waits for a key, so callers clear first, then
// draw, then read the keypad. The title bar reads the clock each time it is drawn, so its date is
// as fresh as the last redraw.
#define DEBUG 1   /* weekday trace */
#include "trace.h"

/* ------------------------------------------------------------------ */
/* Local definitions                                                   */

static constexpr uint16 CHAR_WIDTH = 10;   /* one slot of the date */

static constexpr uint16 TITLE_HEIGHT = 20;
static constexpr uint16 BAND_WIDTH = 5;
static constexpr uint16 TOP_BAND_Y = 0;
static constexpr uint16 TITLE_UNDERLINE_Y = 40;
static constexpr uint16 DATE_START = 220;

static constexpr uint16 MENU_FIRST_HEIGHT = 65;
static constexpr uint16 MENU_LINE_SPACING = 15;
static constexpr uint16 MENU_SEPARATOR_POS = 20;
static constexpr uint16 MENU_TEXT_POS = 44;

static constexpr uint16 FOOTER_LINE_Y = 210;
static constexpr uint16 FOOTER_TEXT_Y = 215;
static constexpr uint16 BOTTOM_LINE_Y = 238;
static constexpr uint16 FOOTER_LINE_WIDTH = 2;
static constexpr uint16 FOOTER_OK_POS = 150;

/* Weekday names by the clock's weekday, 1 = Sunday; entry 0 stands for
 * every value outside 1..7. */
static constexpr char WDAY_NAMES[8][4] = {"ERR", "sun", "mon", "tue", "wed", "thr", "fri", "sat"};

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */

extern "C" void wday_to_string(uint8 wday, char *s)
{
    // The range test keeps the index inside the table, so a weekday of 0 or 9 gives "ERR".
    const char *name = WDAY_NAMES[(wday >= 1 && wday <= 7) ? wday : 0];
    // Just three characters are copied, without a NUL: s needs room for three, and the caller ends
    // the string.
    for (uint32 i = 0; i < 3; i++)
        s[i] = name[i];
}

extern "C" void print_title_header(const char *s)
{
    lcd_draw_hline(0, LCD_WIDTH - 1, TOP_BAND_Y, BLACK, BAND_WIDTH);
    lcd_puts(MARGIN_LEFT, TITLE_HEIGHT, BLACK, s);
    lcd_draw_hline(0, LCD_WIDTH - 1, TITLE_UNDERLINE_Y, BLACK, BAND_WIDTH);

    rtc_time_t date;
    rtc_gettime(&date);

    char wday[4];
    wday_to_string(date.wday, wday);
    // Without this terminator the trace below would read past the name.
    wday[3] = 0;
    trace("Wday is: ");
    trace(wday);
    trace("\n");

    /* Day and month take two slots, each "/" one. */
    uint16 date_hpadding = DATE_START;
    // The columns are fixed, whatever the number of digits: day at x = 220, "/" at 240, month at
    // 250, "/" at 270, year at 280.
    lcd_putint(date_hpadding, TITLE_HEIGHT, BLACK, date.mday);
    date_hpadding += 2 * CHAR_WIDTH;
    lcd_puts(date_hpadding, TITLE_HEIGHT, BLACK, "/");
    date_hpadding += CHAR_WIDTH;
    lcd_putint(date_hpadding, TITLE_HEIGHT, BLACK, date.mon);
    date_hpadding += 2 * CHAR_WIDTH;
    lcd_puts(date_hpadding, TITLE_HEIGHT, BLACK, "/");
    date_hpadding += CHAR_WIDTH;
    lcd_putint(date_hpadding, TITLE_HEIGHT, BLACK, date.year);
}

extern "C" uint16 get_menu_item_height(uint8 idx)
{
    // Row 0 is at y = 65 and row 5 at 65 + 75 = 140.
    return (uint16)(MENU_FIRST_HEIGHT + MENU_LINE_SPACING * idx);
}

extern "C" void print_menu_line(uint8 idx, const char *s)
{
    const uint16 y = get_menu_item_height(idx);
    // The number shown is idx itself, so a selectable line needs the idx of the key its menu
    // tests.
    lcd_putint(MARGIN_LEFT, y, BLACK, idx);
    lcd_puts(MENU_SEPARATOR_POS, y, BLACK, ".- ");
    lcd_puts(MENU_TEXT_POS, y, BLACK, s);
}

extern "C" void print_ok_cancel_footer(void)
{
    // The date entry's last input area ends at y = 166, above this rule at 210, so clearing a
    // field leaves the footer intact.
    lcd_draw_hline(0, LCD_WIDTH - 1, FOOTER_LINE_Y, BLACK, FOOTER_LINE_WIDTH);
    lcd_puts(MARGIN_LEFT, FOOTER_TEXT_Y, BLACK, "Key E - CANCEL");
    lcd_puts(FOOTER_OK_POS, FOOTER_TEXT_Y, BLACK, "Key F - OK");
    lcd_draw_hline(0, LCD_WIDTH - 1, BOTTOM_LINE_Y, BLACK, FOOTER_LINE_WIDTH);
}
