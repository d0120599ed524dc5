/*
 * LCD: the S3C44B0X LCD controller in 16-grey-level mode, 4-bit single
 * scan, reading the framebuffer below by DMA.
 *
 * The framebuffer is part of the programmed image (all zero: a white
 * screen) and lies in a section of its own so the linker places it where
 * it does not cross a 4 MB boundary. Drawing writes it directly, one pixel
 * at a time by read-modify-write of its byte; pixels asked for outside the
 * screen are dropped, so no drawing call writes outside the buffer.
 */
#include "lcd.h"
#include "font8x16.h"
#include "power.h"
#include "s3c44b0x.h"

/* ------------------------------------------------------------------ */
/* Local definitions                                                   */

static constexpr uint32 ROW_BYTES = LCD_WIDTH / 2;

/* The rule of the layout: byte x/2 + 160y, the high nibble for an even x.
 * The caller keeps (x, y) on the screen and c in 0..15. */
#define LCD_PUTPIXEL(x, y, c)                                                  \
    (lcd_buffer[(x) / 2 + ROW_BYTES * (y)] =                                   \
         (uint8)((lcd_buffer[(x) / 2 + ROW_BYTES * (y)] & ~(0xf0u >> ((x) % 2) * 4)) | \
                 ((uint32)(c) << (1 - (x) % 2) * 4)))

/* Controller set-up: 320x240 on 4 data lines, one line of 160 bytes */
static constexpr uint32 LCD_DATA_LINES = 4;
static constexpr uint32 LCD_CLKVAL = 28;   /* VCLK = MCLK / 56, 1.14 MHz at 64 MHz */

static constexpr uint32 LCDCON1_VALUE =
    LCDCON1_CLKVAL(LCD_CLKVAL) | LCDCON1_WLH(0) | LCDCON1_WDLY(0) |
    LCDCON1_DISMODE(LCDCON1_DISMODE_4BIT_SINGLE);
static constexpr uint32 LCDCON2_VALUE =
    LCDCON2_LINEBLANK(0) | LCDCON2_HOZVAL(LCD_WIDTH / LCD_DATA_LINES - 1) |
    LCDCON2_LINEVAL(LCD_HEIGHT - 1);
static constexpr uint32 LCDSADDR3_VALUE =
    LCDSADDR3_OFFSIZE(0) | LCDSADDR3_PAGEWIDTH(ROW_BYTES / 2);

static_assert(LCDCON1_VALUE == 0x1c020);
static_assert(LCDCON2_VALUE == 0x13cef);
static_assert(LCDSADDR3_VALUE == 0x50);
static_assert(LCDSADDR1_MODESEL(LCDSADDR1_MODE_16GREY) == 2u << 27);

/* Dithering patterns of the 16 grey levels */
static constexpr uint32 LCD_DITHMODE = 0x12210;
static constexpr uint32 LCD_DP1_2 = 0xa5a5;
static constexpr uint32 LCD_DP4_7 = 0xba5da65;
static constexpr uint32 LCD_DP3_5 = 0xa5a5f;
static constexpr uint32 LCD_DP2_3 = 0xd6b;
static constexpr uint32 LCD_DP5_7 = 0xeb7b5ed;
static constexpr uint32 LCD_DP3_4 = 0x7dbe;
static constexpr uint32 LCD_DP4_5 = 0x7ebdf;
static constexpr uint32 LCD_DP6_7 = 0x7fdfbfe;

/* The Windows bitmap files lcd_putWallpaper takes: a 14-byte file header
 * and an info header of at least 40 bytes, then 4-bit pixel rows of
 * exactly 160 bytes (no padding), bottom row first. */
static constexpr uint32 BMP_FILE_SIZE_AT = 2;
static constexpr uint32 BMP_PIXELS_AT = 10;
static constexpr uint32 BMP_INFO_SIZE_AT = 14;
static constexpr uint32 BMP_WIDTH_AT = 18;
static constexpr uint32 BMP_HEIGHT_AT = 22;
static constexpr uint32 BMP_PLANES_AT = 26;
static constexpr uint32 BMP_DEPTH_AT = 28;
static constexpr uint32 BMP_COMPRESSION_AT = 30;
static constexpr uint32 BMP_FILE_HEADER = 14;
static constexpr uint32 BMP_INFO_HEADER_MIN = 40;

/* ------------------------------------------------------------------ */
/* Local variables                                                     */

__attribute__((section(".lcdbuffer"), aligned(4), used))
static uint8 lcd_buffer[LCD_BUFFER_SIZE];

static uint8 state;   /* ON while the display is enabled */

/* ------------------------------------------------------------------ */
/* Local functions                                                     */

/* Pixel (x, y) <- c, dropped outside the screen. */
static inline void put_pixel(uint32 x, uint32 y, uint8 c)
{
    if (x < LCD_WIDTH && y < LCD_HEIGHT)
        LCD_PUTPIXEL(x, y, c);
}

/* Rows y..y+height-1, each from x0 to x1 inclusive, in colour c. Empty when
 * x0 > x1; the part off the screen is dropped. */
static void fill_rows(uint32 x0, uint32 x1, uint32 y, uint32 height, uint8 c)
{
    if (x1 >= LCD_WIDTH)
        x1 = LCD_WIDTH - 1;
    for (uint32 n = 0; n < height && y < LCD_HEIGHT; n++, y++)
        for (uint32 x = x0; x <= x1; x++)
            LCD_PUTPIXEL(x, y, c);
}

/* Columns x..x+width-1, each from y0 to y1 inclusive, in colour c. */
static void fill_columns(uint32 y0, uint32 y1, uint32 x, uint32 width, uint8 c)
{
    if (y1 >= LCD_HEIGHT)
        y1 = LCD_HEIGHT - 1;
    for (uint32 n = 0; n < width && x < LCD_WIDTH; n++, x++)
        for (uint32 y = y0; y <= y1; y++)
            LCD_PUTPIXEL(x, y, c);
}

/* The glyph of ch in a cell scale times its size at (x, y): ink in color,
 * the rest of the cell white. */
static void draw_glyph(uint32 x, uint32 y, uint8 color, char ch, uint32 scale)
{
    const uint32 glyph = (uint32)(uint8)ch * FONT_GLYPH_BYTES;
    for (uint32 k = 0; k < FONT_HEIGHT * scale; k++) {
        const uint8 bits = font[glyph + k / scale];
        for (uint32 j = 0; j < FONT_WIDTH * scale; j++)
            put_pixel(x + j, y + k, (bits & (0x80u >> (j / scale))) ? color : WHITE);
    }
}

static void draw_string(uint32 x, uint32 y, uint8 color, const char *s, uint32 scale)
{
    for (; *s != '\0'; s++, x += FONT_WIDTH * scale)
        draw_glyph(x, y, color, *s, scale);
}

/* i in decimal into buf (12 characters), from its end; returns the first
 * character. A negative value is never negated, so the most negative one
 * prints as well: its remainders are 0 or negative. */
static const char *format_int(char (&buf)[12], int32 i)
{
    char *p = &buf[sizeof buf - 1];
    *p = '\0';
    if (i >= 0) {
        do {
            *--p = (char)('0' + i % 10);
            i /= 10;
        } while (i != 0);
    } else {
        do {
            *--p = (char)('0' - i % 10);
            i /= 10;
        } while (i != 0);
        *--p = '-';
    }
    return p;
}

/* i in lower-case hexadecimal into buf (9 characters). */
static const char *format_hex(char (&buf)[9], uint32 i)
{
    char *p = &buf[sizeof buf - 1];
    *p = '\0';
    do {
        const uint32 d = i & 0xf;
        *--p = (char)(d <= 9 ? '0' + d : 'a' + d - 10);
        i >>= 4;
    } while (i != 0);
    return p;
}

static uint32 le16(const uint8 *p)
{
    return (uint32)p[0] | (uint32)p[1] << 8;
}

static uint32 le32(const uint8 *p)
{
    return le16(p) | le16(p + 2) << 16;
}

/* A 320x240, 4-bit, uncompressed, bottom-up bitmap whose pixel rows lie
 * inside the file its header describes. */
static bool is_wallpaper(const uint8 *bmp)
{
    if (bmp == NULL || bmp[0] != 'B' || bmp[1] != 'M')
        return false;
    const uint32 file_size = le32(bmp + BMP_FILE_SIZE_AT);
    const uint32 pixels = le32(bmp + BMP_PIXELS_AT);
    const uint32 info_size = le32(bmp + BMP_INFO_SIZE_AT);
    return info_size >= BMP_INFO_HEADER_MIN &&
           le32(bmp + BMP_WIDTH_AT) == LCD_WIDTH && le32(bmp + BMP_HEIGHT_AT) == LCD_HEIGHT &&
           le16(bmp + BMP_PLANES_AT) == 1 && le16(bmp + BMP_DEPTH_AT) == 4 &&
           le32(bmp + BMP_COMPRESSION_AT) == 0 &&
           pixels >= BMP_FILE_HEADER + info_size && pixels <= file_size &&
           file_size - pixels >= LCD_BUFFER_SIZE;
}

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */

extern "C" void lcd_init(void)
{
    power_on(LCD);
    PCOND = PCOND_ALL_LCD;
    PUPD = PUPD_ALL_OFF;

    DITHMODE = LCD_DITHMODE;
    DP1_2 = LCD_DP1_2;
    DP4_7 = LCD_DP4_7;
    DP3_5 = LCD_DP3_5;
    DP2_3 = LCD_DP2_3;
    DP5_7 = LCD_DP5_7;
    DP3_4 = LCD_DP3_4;
    DP4_5 = LCD_DP4_5;
    DP6_7 = LCD_DP6_7;

    REDLUT = 0;
    GREENLUT = 0;
    BLUELUT = 0;

    LCDCON2 = LCDCON2_VALUE;
    LCDCON3 = 0;   /* self-refresh off */
    LCDSADDR1 = LCDSADDR1_MODESEL(LCDSADDR1_MODE_16GREY) | LCDSADDR1_ADDR(lcd_buffer);
    /* Byte swap: the byte at the lower address is shown first. */
    LCDSADDR2 = LCDSADDR2_BSWP | LCDSADDR2_MVAL(0) | LCDSADDR2_ADDR(lcd_buffer + LCD_BUFFER_SIZE);
    LCDSADDR3 = LCDSADDR3_VALUE;
    LCDCON1 = LCDCON1_VALUE;

    lcd_off();
}

extern "C" void lcd_on(void)
{
    LCDCON1 |= LCDCON1_ENVID;
    state = ON;
}

extern "C" void lcd_off(void)
{
    LCDCON1 &= ~LCDCON1_ENVID;
    state = OFF;
}

extern "C" uint8 lcd_status(void)
{
    return state;
}

extern "C" void lcd_clear(void)
{
    uint32 *words = (uint32 *)lcd_buffer;   /* the buffer is word aligned */
    for (uint32 i = 0; i < LCD_BUFFER_SIZE / 4; i++)
        words[i] = 0;
}

extern "C" void lcd_putpixel(uint16 x, uint16 y, uint8 c)
{
    put_pixel(x, y, c);
}

extern "C" uint8 lcd_getpixel(uint16 x, uint16 y)
{
    if (x >= LCD_WIDTH || y >= LCD_HEIGHT)
        return WHITE;
    const uint8 byte = lcd_buffer[x / 2 + ROW_BYTES * y];
    return (uint8)((x % 2 == 0 ? byte >> 4 : byte) & 0xf);
}

extern "C" void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width)
{
    fill_rows(xleft, xright, y, width, color);
}

extern "C" void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width)
{
    fill_columns(yup, ydown, x, width, color);
}

extern "C" void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width)
{
    /* The frames stop once they have filled the box: drawn further, the
     * edges would cross and run on outside it (or wrap round the screen).
     * A box whose left lies beyond its right, or top below its bottom, is
     * empty, as a band is. */
    int32 l = xleft, u = yup, r = xright, d = ydown;
    for (uint32 n = 0; n < width && l <= r && u <= d; n++, l++, u++, r--, d--) {
        fill_rows((uint32)l, (uint32)r, (uint32)u, 1, color);
        fill_rows((uint32)l, (uint32)r, (uint32)d, 1, color);
        fill_columns((uint32)u, (uint32)d, (uint32)l, 1, color);
        fill_columns((uint32)u, (uint32)d, (uint32)r, 1, color);
    }
}

extern "C" void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch)
{
    draw_glyph(x, y, color, ch, 1);
}

extern "C" void lcd_puts(uint16 x, uint16 y, uint8 color, const char *s)
{
    draw_string(x, y, color, s, 1);
}

extern "C" void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch)
{
    draw_glyph(x, y, color, ch, 2);
}

extern "C" void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char *s)
{
    draw_string(x, y, color, s, 2);
}

extern "C" void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i)
{
    static char buf[12];
    draw_string(x, y, color, format_int(buf, i), 1);
}

extern "C" void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i)
{
    static char buf[12];
    draw_string(x, y, color, format_int(buf, i), 2);
}

extern "C" void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i)
{
    static char buf[9];
    draw_string(x, y, color, format_hex(buf, i), 1);
}

extern "C" void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i)
{
    static char buf[9];
    draw_string(x, y, color, format_hex(buf, i), 2);
}

extern "C" boolean lcd_putWallpaper(const uint8 *bmp)
{
    if (!is_wallpaper(bmp))
        return FALSE;
    const uint8 *src = bmp + le32(bmp + BMP_PIXELS_AT);
    for (uint32 row = 0; row < LCD_HEIGHT; row++) {
        uint8 *dst = &lcd_buffer[ROW_BYTES * (LCD_HEIGHT - 1 - row)];
        for (uint32 i = 0; i < ROW_BYTES; i++)
            dst[i] = (uint8)~*src++;   /* palette index n as grey level 15 - n */
    }
    return TRUE;
}
