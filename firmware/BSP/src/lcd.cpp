/*
 * LCD framebuffer.
 *
 * The controller reads it by DMA; it is part of the programmed image (all
 * zero: a white screen) and lies in a section of its own so the linker can
 * place and size it.
 */
#include "lcd.h"

__attribute__((section(".lcdbuffer"), aligned(4), used))
static uint8 lcd_buffer[LCD_BUFFER_SIZE];
