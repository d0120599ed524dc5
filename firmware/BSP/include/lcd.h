/*
 * LCD panel: 320x240 pixels, 16 grey levels, driven by the S3C44B0X LCD
 * controller from a framebuffer in SDRAM (section .lcdbuffer) that it reads
 * by DMA. Two pixels per byte, rows of 160 bytes, the left pixel of each
 * pair in the high nibble. Everything draws into that buffer, from the
 * foreground only; nothing here is reentrant.
 *
 * Coordinates: x 0..319 from the left, y 0..239 from the top. Pixels asked
 * for outside the screen are dropped. Colours are grey levels 0..15 (0 white,
 * 15 black).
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

extern "C" {

/* Power the controller, route port D, program dithering, geometry and the
 * framebuffer address (16 grey levels, 4-bit single scan). Display off. */
void lcd_init(void);

/* Switch the display on / off (ENVID); the framebuffer is kept. */
void lcd_on(void);
void lcd_off(void);

/* ON while the display is enabled, else OFF. */
uint8 lcd_status(void);

/* The whole screen white. */
void lcd_clear(void);

void lcd_putpixel(uint16 x, uint16 y, uint8 c);

/* Grey level of pixel (x, y); WHITE outside the screen. */
uint8 lcd_getpixel(uint16 x, uint16 y);

/* Band width pixels thick: rows y..y+width-1 from xleft to xright
 * inclusive (hline), columns x..x+width-1 from yup to ydown (vline). */
void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width);
void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width);

/* Frame width pixels thick, growing inwards from the given rectangle. */
void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width);

/* Text in the 8x16 font: the glyph in color on a white cell whose top-left
 * pixel is (x, y); strings advance 8 pixels a character, without wrapping.
 * The _x2 forms draw at double size: 16x32 cells, 16 pixels a character. */
void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts(uint16 x, uint16 y, uint8 color, const char *s);
void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char *s);

/* i in decimal (minus sign, no leading zeros) or lower-case hexadecimal
 * (no prefix, no leading zeros), as by lcd_puts / lcd_puts_x2. */
void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i);
void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i);

/* Copy a 320x240 4-bit uncompressed Windows bitmap file image to the whole
 * screen, palette index n as grey level 15 - n. Returns FALSE, and copies
 * nothing, for any other file. */
boolean lcd_putWallpaper(const uint8 *bmp);

} /* extern "C" */

#endif /* LCD_H */
