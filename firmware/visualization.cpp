/*
 * Ride screen drawing.
 *
 * Figures are printed without padding except the metres, which always
 * show three digits. No field limits its width: very large figures run
 * into the neighbouring separator or label.
 */
#include "visualization.h"

#include "conversions.h"
#include "proyecto.h"
#include "speed_graph.h"

// Paints the ride screen in two layers. The static pass wipes the whole screen and draws frame,
// dividers and labels, so it has to come before the dynamic pass, which clears only the rectangles
// holding figures and bars and fills them again from the ride-state globals. The rectangles and
// text positions are chosen together, so a change to one usually needs the other checked.
#define DEBUG 0   /* no traces from the screen drawing */

/* ------------------------------------------------------------------ */
/* Local definitions                                                   */

/* Areas cleared before each corner is redrawn: x_ini, y_ini, x_end,
 * y_end, ends excluded. */
struct area {
    uint16 x_ini, y_ini, x_end, y_end;
};

static constexpr area DURATION_AREA = {20, 35, 155, 70};
static constexpr area DISTANCE_AREA = {170, 35, 300, 70};
// Covers only the number column: x runs from NUM_ST_POS up to but not including UDS_ST_POS, so the
// names on its left and the units on its right survive each refresh. Its 27 pixels hold three
// 8-pixel digits.
static constexpr area SPEED_AREA = {67, 130, 94, 200};
static constexpr area GRAPH_AREA = {161, 121, 318, 238};

/* The graph area lies inside its quarter, right of the vertical divider
 * and below the horizontal one, and holds every bar. */
static_assert(GRAPH_AREA.x_ini > H_HALF - 1 && GRAPH_AREA.y_ini > V_HALF - 1);
static_assert(GRAPH_AREA.x_ini <= HOR_PADDING_START &&
              HOR_PADDING_START + TOTAL_BARS * BAR_WIDTH <= GRAPH_AREA.x_end);
// The lower bound is strict because row GRAPH_BOTTOM is itself drawn while y_end is excluded. The
// tallest bar starts at row 130, below the area's top at 121.
static_assert(GRAPH_AREA.y_ini <= GRAPH_BOTTOM - MAX_BAR_HEIGHT && GRAPH_BOTTOM < GRAPH_AREA.y_end);

/* Duration and distance separators */
static constexpr uint16 MIN_SEP_POS = 53;
// Two double-size digits take 32 pixels: hours fill 20 to 51, the colon starts at 53, minutes fill
// 70 to 101 and the second colon starts at 103.
static constexpr uint16 SEC_SEP_POS = 103;
static constexpr uint16 KM_ST_POS = 170;
// Leaves room for three double-size digits of kilometres, 170 to 217.
static constexpr uint16 KM_SEP_POS = 220;
static constexpr uint16 METERS_ST_POS = 235;
static constexpr uint16 CHAR_X2_WIDTH = 2 * CHAR_WIDTH;

/* Speed lines */
static constexpr uint16 CUR_SPEED_HEIGHT = 130;
static constexpr uint16 AVG_SPEED_HEIGHT = 160;
static constexpr uint16 MAX_SPEED_HEIGHT = 190;

static void clear_area(const area &a)
{
    lcd_clear_section(a.x_ini, a.y_ini, a.x_end, a.y_end);
}

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */

extern "C" void lcd_clear_section(uint16 x_ini, uint16 y_ini, uint16 x_end, uint16 y_end)
{
    // Works one pixel at a time, so the cost grows with the area: the graph rectangle alone is 157
    // by 117, or 18369 writes per refresh.
    for (uint16 x = x_ini; x < x_end; x++)
        for (uint16 y = y_ini; y < y_end; y++)
            lcd_putpixel(x, y, WHITE);
}

extern "C" void print_duration_corner_static_content(void)
{
    lcd_puts(50, 75, BLACK, "Duration");
}

extern "C" void print_distance_corner_static_content(void)
{
    lcd_puts(190, 75, BLACK, "Distance (Km)");
}

extern "C" void print_speed_corner_static_content(void)
{
    lcd_puts(TXT_ST_POS, CUR_SPEED_HEIGHT, BLACK, "Cur.");
    lcd_puts(TXT_ST_POS, AVG_SPEED_HEIGHT, BLACK, "Avg.");
    lcd_puts(TXT_ST_POS, MAX_SPEED_HEIGHT, BLACK, "Max.");
    lcd_puts(UDS_ST_POS, CUR_SPEED_HEIGHT, BLACK, "(km/h)");
    lcd_puts(UDS_ST_POS, AVG_SPEED_HEIGHT, BLACK, "(km/h)");
    lcd_puts(UDS_ST_POS, MAX_SPEED_HEIGHT, BLACK, "(km/h)");
}

extern "C" void print_statistics_static_content(void)
{
    // Must come first, since it wipes everything, including figures already drawn.
    lcd_clear();
    lcd_draw_box(0, 0, LCD_WIDTH - 1, LCD_HEIGHT - 1, BORDER_COLOR, BORDER_WIDTH);
    // The divider stands at x = 158, outside the cleared rectangles on both sides, so refreshes
    // leave it intact.
    lcd_draw_vline(BORDER_WIDTH, LCD_HEIGHT - BORDER_WIDTH, H_HALF - 1, SECTION_COLOR,
                   SECTION_LINE_WIDTH);
    lcd_draw_hline(BORDER_WIDTH, LCD_WIDTH - BORDER_WIDTH, V_HALF - 1, SECTION_COLOR,
                   SECTION_LINE_WIDTH);
    print_duration_corner_static_content();
    print_distance_corner_static_content();
    print_speed_corner_static_content();
    lcd_puts(M_PADDING, 220, BLACK, "ST/ST(E)");
    lcd_puts(90, 220, BLACK, "Back(F)");
}

extern "C" void print_duration_corner_dynamic_content(void)
{
    // Without this, a shorter figure would leave old digits behind, as when the seconds go from 59
    // to 0.
    clear_area(DURATION_AREA);
    // Hours, minutes and seconds come from a single conversion, so they agree even if a revolution
    // is counted while they are being drawn.
    const t_formatted_time t = get_formatted_time(TOTAL_TIME);
    lcd_putint_x2(HR_ST_POS, MSG_HEIGHT, BLACK, t.hours);
    lcd_putchar_x2(MIN_SEP_POS, MSG_HEIGHT, DARKGRAY, ':');
    lcd_putint_x2(MIN_ST_POS, MSG_HEIGHT, BLACK, t.minutes);
    lcd_putchar_x2(SEC_SEP_POS, MSG_HEIGHT, DARKGRAY, ':');
    lcd_putint_x2(SEC_ST_POS, MSG_HEIGHT, BLACK, t.seconds);
}

extern "C" void print_distance_corner_dynamic_content(void)
{
    clear_area(DISTANCE_AREA);
    const t_formatted_distance d = get_formatted_distance(TOTAL_DISTANCE);
    lcd_putint_x2(KM_ST_POS, MSG_HEIGHT, BLACK, d.kilometers);
    lcd_putchar_x2(KM_SEP_POS, MSG_HEIGHT, DARKGRAY, ',');

    /* Metres always in three digits */
    uint16 METERS_H_PADDING = METERS_ST_POS;
    // The zeros are drawn as text and the number is moved right by their width: 7 m puts "00" at
    // 235 and the 7 at 267, while 42 m puts "0" at 235 and 42 at 251. From 100 m on, the number
    // starts at 235 itself.
    if (d.meters <= 9) {
        lcd_puts_x2(METERS_ST_POS, MSG_HEIGHT, BLACK, "00");
        METERS_H_PADDING = METERS_ST_POS + 2 * CHAR_X2_WIDTH;
    } else if (d.meters <= 99) {
        lcd_puts_x2(METERS_ST_POS, MSG_HEIGHT, BLACK, "0");
        METERS_H_PADDING = METERS_ST_POS + CHAR_X2_WIDTH;
    }
    lcd_putint_x2(METERS_H_PADDING, MSG_HEIGHT, BLACK, d.meters);
}

extern "C" void print_speed_corner_dynamic_content(void)
{
    clear_area(SPEED_AREA);
    lcd_putint(NUM_ST_POS, CUR_SPEED_HEIGHT, BLACK, (int32)CURRENT_SPEED);
    lcd_putint(NUM_ST_POS, AVG_SPEED_HEIGHT, BLACK, (int32)AVERAGE_SPEED);
    lcd_putint(NUM_ST_POS, MAX_SPEED_HEIGHT, BLACK, (int32)MAXIMUM_SPEED);
}

extern "C" void print_graph_corner_dynamic_content(void)
{
    // A new kilometre gives each bar the height of its right-hand neighbour, so a bar can shrink
    // and its old top has to be erased.
    clear_area(GRAPH_AREA);
    display_speed_graph(last_speeds);
}

extern "C" void print_statistics_dynamic_content(void)
{
    print_duration_corner_dynamic_content();
    print_distance_corner_dynamic_content();
    print_speed_corner_dynamic_content();
    print_graph_corner_dynamic_content();
}
