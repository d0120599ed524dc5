/*
 * Ride screen drawing: the static frame and labels, drawn once on entry,
 * and the four corners redrawn from the ride state on every refresh:
 * riding time (top left), distance (top right), the three speeds (bottom
 * left) and the per-kilometre bar graph (bottom right).
 */
#ifndef VISUALIZATION_H
#define VISUALIZATION_H

#include "common_types.h"
#include "lcd.h"

#define BORDER_COLOR       BLACK
#define BORDER_WIDTH       2
#define SECTION_COLOR      DARKGRAY
#define SECTION_LINE_WIDTH 1
#define H_HALF             159
#define V_HALF             119
#define M_PADDING          10
#define XL_PADDING         25
#define CHAR_WIDTH         8
#define CHAR_HEIGHT        16

/* Duration corner, double-size text at y = MSG_HEIGHT */
#define MSG_HEIGHT 35
#define HR_ST_POS  20
#define MIN_ST_POS 70
#define SEC_ST_POS 120

/* Speed corner, normal-size text */
#define TXT_ST_POS 25
#define NUM_ST_POS (TXT_ST_POS + 42)
#define UDS_ST_POS (NUM_ST_POS + 27)

static_assert(NUM_ST_POS == 67 && UDS_ST_POS == 94);

extern "C" {

/* Paint WHITE every pixel with x_ini <= x < x_end and y_ini <= y < y_end;
 * nothing if an end is not above its start. */
void lcd_clear_section(uint16 x_ini, uint16 y_ini, uint16 x_end, uint16 y_end);

/* Clear the screen, draw the frame, the dividers and every label. */
void print_statistics_static_content(void);
void print_duration_corner_static_content(void);
void print_distance_corner_static_content(void);
void print_speed_corner_static_content(void);

/* Clear and redraw the four corners, in the order duration, distance,
 * speed, graph; each reads the ride state as it is drawn. */
void print_statistics_dynamic_content(void);
void print_duration_corner_dynamic_content(void);
void print_distance_corner_dynamic_content(void);
void print_speed_corner_dynamic_content(void);
void print_graph_corner_dynamic_content(void);

} /* extern "C" */

#endif /* VISUALIZATION_H */
