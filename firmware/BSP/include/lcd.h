/*
 * LCD panel: 320x240 pixels, 16 grey levels, two pixels per byte of the
 * framebuffer in section .lcdbuffer.
 */
#ifndef LCD_H
#define LCD_H

#include "common_types.h"

#define LCD_WIDTH       320
#define LCD_HEIGHT      240
#define LCD_BUFFER_SIZE (LCD_WIDTH * LCD_HEIGHT / 2)

/* Grey levels */
#define BLACK     0xf
#define WHITE     0x0
#define LIGHTGRAY 0x5
#define DARKGRAY  0xa

static_assert(LCD_BUFFER_SIZE == 38400);

#endif /* LCD_H */
