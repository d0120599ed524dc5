@ A small bare-metal program for the emulated board: from reset in ROM it stops the watchdog,
@ sets the PLL to 64 MHz and the memory controller, programs the LCD controller for the
@ 320x240 panel in 16 grey levels (byte swap on), fills the framebuffer at 0x0c200000 with a
@ pattern and switches the display on. It fills the framebuffer in about 125 ms of virtual time. The pattern: pixel (x, y) has grey level x / 20 in rows
@ 0-99 and 15 - x / 20 in rows 100-199, so every level shows in both nibble positions; rows
@ 200-239 are white. `font` is a 4096-byte font with glyphs for 'H' and 'I' only, for the tests
@ that read text on the screen.

#include "board_setup.inc"
    .equ PCOND,     0x01d2001c
    .equ PUPD,      0x01d20024
    .equ LCD,       0x01f00000
    .equ FB,        0x0c200000
    .equ FB_SIZE,   38400

    .text
    .arm
    .global _start
_start:
    board_setup

    ldr     r0, =PCOND
    ldr     r1, =0xaaaa
    str     r1, [r0]
    ldr     r0, =PUPD
    mov     r1, #0xff
    str     r1, [r0]
    ldr     r0, =LCD
    ldr     r1, =0x13cef
    str     r1, [r0, #0x04]         @ LCDCON2
    mov     r1, #0
    str     r1, [r0, #0x40]         @ LCDCON3
    ldr     r1, =((2 << 27) | (FB >> 1))
    str     r1, [r0, #0x08]         @ LCDSADDR1
    ldr     r1, =((1 << 29) | (((FB + FB_SIZE) & 0x3fffff) >> 1))
    str     r1, [r0, #0x0c]         @ LCDSADDR2
    mov     r1, #0x50
    str     r1, [r0, #0x10]         @ LCDSADDR3
    ldr     r1, =0x1c020
    str     r1, [r0]                @ LCDCON1, ENVID 0

    @ Fill: r2 = y, r3 = x (even), r4 = byte address.
    ldr     r4, =FB
    mov     r2, #0
row:
    mov     r3, #0
pair:
    mov     r5, r3                  @ level of x = x / 20
    bl      level_of
    mov     r6, r5
    add     r5, r3, #1              @ level of x + 1
    bl      level_of
    cmp     r2, #100                @ rows 100-199: 15 - level
    rsbhs   r6, r6, #15
    rsbhs   r5, r5, #15
    cmp     r2, #200                @ rows 200-239: white
    movhs   r6, #0
    movhs   r5, #0
    orr     r6, r5, r6, lsl #4      @ left pixel in the high nibble
    strb    r6, [r4], #1
    add     r3, r3, #2
    cmp     r3, #320
    blo     pair
    add     r2, r2, #1
    cmp     r2, #240
    blo     row

    ldr     r0, =LCD
    ldr     r1, =0x1c021
    str     r1, [r0]                @ ENVID 1
idle:
    b       idle

@ r5 = r5 / 20, by repeated subtraction (the core has no divide).
level_of:
    mov     r7, #0
1:  cmp     r5, #20
    subhs   r5, r5, #20
    addhs   r7, r7, #1
    bhs     1b
    mov     r5, r7
    mov     pc, lr
    .ltorg


    .balign 4
    .global font
    .type   font, %object
font:
    .fill   'H' * 16, 1, 0
    .byte   0x00, 0x00, 0x00, 0x66, 0x66, 0x66, 0x66, 0x7e, 0x66, 0x66, 0x66, 0x66, 0x00, 0x00, 0x00, 0x00
    .byte   0x00, 0x00, 0x00, 0x3c, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x3c, 0x00, 0x00, 0x00, 0x00
    .fill   (256 - 'J') * 16, 1, 0
    .size   font, . - font
