/*
 * Per-kilometre speed history and its bar graph: 30 bars, oldest on the
 * left, one pixel per km/h up to 100.
 */
#ifndef SPEED_GRAPH_H
#define SPEED_GRAPH_H

#include "common_types.h"

#define GRAPH_WIDTH       150
#define GRAPH_HEIGHT      100
#define PIXELS_PER_KM     1
#define BAR_WIDTH         5
#define TOTAL_BARS        (GRAPH_WIDTH / BAR_WIDTH)
#define MAX_BAR_HEIGHT    100
#define MIN_BAR_HEIGHT    0
#define HOR_PADDING_START 165
#define GRAPH_BOTTOM      230

static_assert(TOTAL_BARS == 30);

extern "C" {

/* Every entry of the history 1. */
void initialize_speed_bars(volatile uint8 last_speeds[TOTAL_BARS]);

/* Append new_value as the newest entry (index 29), dropping the oldest. */
void push_back(volatile uint8 last_speeds[TOTAL_BARS], uint8 new_value);

/* BLACK for an even bar, DARKGRAY for an odd one. */
uint8 get_bar_color(uint8 bar_no);

/* One pixel per km/h, at most MAX_BAR_HEIGHT. */
uint16 get_bar_height(uint8 speed_km_h);

/* Draw the 30 bars of the history, bar n in columns 165 + 5n .. 169 + 5n
 * from row 230 - height up to row 230. Only bar pixels are written: the
 * caller clears the area first. */
void display_speed_graph(volatile uint8 last_speeds[TOTAL_BARS]);

} /* extern "C" */

#endif /* SPEED_GRAPH_H */
