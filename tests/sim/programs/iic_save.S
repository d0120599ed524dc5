@ A small bare-metal program for the emulated board: from reset in ROM it saves a date record of
@ seven bytes to the AT24C04 the way the firmware's EEPROM driver does, one byte write per byte
@ (START, control byte 0xa0, word address, data, STOP, then 5 ms for the write cycle), with the
@ IIC controller at 250 kHz polled through its pending flag. After the last byte it does not wait
@ but polls the EEPROM with its control byte until the write cycle is over (NACKs, then an ACK),
@ and prints "saved" on UART0 at 115200 baud.

#include "board_setup.inc"
    .equ PCONF,     0x01d20034
    .equ PUPF,      0x01d2003c
    .equ IICCON,    0x01d60000
    .equ IICSTAT,   0x01d60004
    .equ IICADD,    0x01d60008
    .equ IICDS,     0x01d6000c
    .equ DELAY_5MS, 80000           @ two-instruction loop at 32 million instructions a second

    .text
    .arm
    .global _start
_start:
    b       reset

reset:
    board_setup
    uart0_setup
    ldr     r0, =PCONF              @ PF0 IICSCL, PF1 IICSDA, pull-ups on
    ldr     r1, [r0]
    bic     r1, r1, #0xf
    orr     r1, r1, #0xa
    str     r1, [r0]
    ldr     r0, =PUPF
    ldr     r1, [r0]
    bic     r1, r1, #3
    str     r1, [r0]
    ldr     r0, =IICADD
    mov     r1, #0x10
    str     r1, [r0]
    ldr     r0, =IICCON             @ ACK, MCLK / 16, interrupt enable, prescaler 15: 250 kHz
    mov     r1, #0xaf
    str     r1, [r0]
    ldr     r0, =IICSTAT
    mov     r1, #0x10
    str     r1, [r0]

    mov     r4, #0                  @ the word address
    adr     r5, date
save:
    mov     r0, #0xa0
    bl      iic_start
    mov     r0, r4
    bl      iic_put
    ldrb    r0, [r5, r4]
    bl      iic_put
    bl      iic_stop
    add     r4, r4, #1
    cmp     r4, #7
    beq     poll
    ldr     r0, =DELAY_5MS
1:  subs    r0, r0, #1
    bne     1b
    b       save

poll:                               @ acknowledge polling: the EEPROM NACKs while it writes
    mov     r0, #0xa0
    bl      iic_start
    ldr     r1, =IICSTAT
    ldr     r6, [r1]
    bl      iic_stop
    ldr     r0, =800                @ 50 us between polls
1:  subs    r0, r0, #1
    bne     1b
    tst     r6, #1
    bne     poll

    adr     r4, msg
    ldr     r0, =UART0
2:  ldrb    r1, [r4], #1
    cmp     r1, #0
    beq     done
3:  ldr     r2, [r0, #0x18]         @ UFSTAT: wait while the transmit FIFO is full
    tst     r2, #0x200
    bne     3b
    strb    r1, [r0, #0x20]
    b       2b
done:
    b       done

@ START with the control byte in r0 (master transmit), then the address byte's pending flag.
iic_start:
    ldr     r1, =IICDS
    str     r0, [r1]
    ldr     r1, =IICSTAT
    mov     r2, #0xf0
    str     r2, [r1]
    ldr     r2, [r1]
    orr     r2, r2, #0x20
    str     r2, [r1]
    b       iic_release

@ The byte in r0, then its pending flag.
iic_put:
    ldr     r1, =IICDS
    str     r0, [r1]
iic_release:
    ldr     r1, =IICCON
    ldr     r2, [r1]
    bic     r2, r2, #0x10
    str     r2, [r1]
1:  ldr     r2, [r1]
    tst     r2, #0x10
    beq     1b
    bx      lr

@ STOP, and the bus idle again.
iic_stop:
    ldr     r1, =IICSTAT
    ldr     r2, [r1]
    bic     r2, r2, #0x20
    str     r2, [r1]
    ldr     r3, =IICCON
    ldr     r2, [r3]
    bic     r2, r2, #0x10
    str     r2, [r3]
1:  ldr     r2, [r1]
    tst     r2, #0x20
    bne     1b
    bx      lr

    .ltorg
date:
    .byte   30, 45, 12, 22, 2, 12, 26   @ sec, min, hour, mday, wday, mon, year
msg:
    .asciz  "saved\n"
    .align  2
