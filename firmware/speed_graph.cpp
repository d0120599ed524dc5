/*
 * Speed history operations and its bar graph.
 */
#include "speed_graph.h"
#include "lcd.h"

// Keeps a fixed-length window of speeds by shifting the array in place, and draws each entry as
// one thick vertical line whose height comes from the speed and colour from the position.
#define DEBUG 0   /* no traces from the graph */

extern "C" void initialize_speed_bars(volatile uint8 last_speeds[TOTAL_BARS])
{
    for (uint32 i = 0; i < TOTAL_BARS; i++)
        last_speeds[i] = 1;
}

extern "C" void push_back(volatile uint8 last_speeds[TOTAL_BARS], uint8 new_value)
{
    // Ascending order reads each entry before overwriting it; descending would spread the newest
    // entry over the whole array.
    for (uint32 i = 0; i < TOTAL_BARS - 1; i++)
        last_speeds[i] = last_speeds[i + 1];
    last_speeds[TOTAL_BARS - 1] = new_value;
}

extern "C" uint8 get_bar_color(uint8 bar_no)
{
    return (bar_no % 2 == 0) ? BLACK : DARKGRAY;
}

extern "C" uint16 get_bar_height(uint8 speed_km_h)
{
    const uint16 h = (uint16)(speed_km_h * PIXELS_PER_KM);
    // An entry of 255 gives 100, so no bar rises above row 130.
    return h > MAX_BAR_HEIGHT ? MAX_BAR_HEIGHT : h;
}

extern "C" void display_speed_graph(volatile uint8 last_speeds[TOTAL_BARS])
{
    for (uint8 bar_no = 0; bar_no < TOTAL_BARS; bar_no++) {
        const uint16 h = get_bar_height(last_speeds[bar_no]);
        lcd_draw_vline((uint16)(GRAPH_BOTTOM - h), GRAPH_BOTTOM,
                       (uint16)(HOR_PADDING_START + bar_no * BAR_WIDTH),
                       get_bar_color(bar_no), BAR_WIDTH);
    }
}
