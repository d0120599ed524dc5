@ A small bare-metal program for the emulated board: from reset in ROM it stops the watchdog,
@ sets the PLL to 64 MHz and the memory controller, copies itself to SDRAM and runs there. It
@ prints "boot", starts timer 0 at 100 ms with auto-reload and takes the timer and push-button
@ interrupts in vectored mode, printing "tick N" and "button L"/"button R" on UART0.

#include "board_setup.inc"
    .equ INTCON,    0x01e00000
    .equ I_ISPC,    0x01e00024
    .equ TIMERS,    0x01d50000
    .equ PCONG,     0x01d20040
    .equ EXTINTPND, 0x01d20054
    .equ BIT_TIMER0, (1 << 13)
    .equ BIT_EINT4567, (1 << 21)
    .equ BIT_GLOBAL, (1 << 26)

    .text
    .arm
    .global _start
_start:
    b       reset                   @ 0x00 reset
    .rept 11                        @ 0x04 .. 0x2c: nothing else is expected
    b       .
    .endr
    ldr     pc, =button_isr         @ 0x30 EINT4567
    .rept 11                        @ 0x34 .. 0x5c
    b       .
    .endr
    ldr     pc, =timer0_isr         @ 0x60 timer 0
    .rept 24                        @ 0x64 .. 0xc0
    b       .
    .endr

@ Runs from ROM at address 0 until the jump to ram_entry: PC-relative code and literals only.
reset:
    board_setup
    mov     r0, #0
    ldr     r1, =_start
    ldr     r2, =_end
1:  ldr     r3, [r0], #4
    str     r3, [r1], #4
    cmp     r1, r2
    blo     1b
    ldr     pc, =ram_entry
    .ltorg


ram_entry:
    msr     cpsr_c, #0xd2           @ IRQ mode
    ldr     sp, =0x0c7ff400
    msr     cpsr_c, #0xd3           @ Supervisor mode
    ldr     sp, =0x0c7ff100
    uart0_setup
    ldr     r0, =msg_boot
    bl      puts
    bl      drain
    ldr     r0, =PCONG              @ PG6, PG7 as EINT6, EINT7 with pull-ups, falling edges
    ldr     r1, [r0]
    orr     r1, r1, #0xf000
    str     r1, [r0]
    ldr     r1, [r0, #8]
    bic     r1, r1, #0xc0
    str     r1, [r0, #8]
    ldr     r1, [r0, #0x10]
    bic     r1, r1, #0xff000000
    orr     r1, r1, #0x22000000
    str     r1, [r0, #0x10]
    mov     r1, #0xf
    str     r1, [r0, #0x14]
    ldr     r0, =INTCON
    mov     r1, #0
    str     r1, [r0, #8]            @ INTMOD: all IRQ
    mov     r1, #1
    str     r1, [r0]                @ INTCON: vectored, IRQ on, FIQ off
    ldr     r1, =0x03ffffff
    str     r1, [r0, #0x24]         @ I_ISPC: nothing pending
    ldr     r1, =(0x07ffffff & ~(BIT_GLOBAL | BIT_TIMER0 | BIT_EINT4567))
    str     r1, [r0, #0xc]          @ INTMSK
    ldr     r0, =TIMERS             @ timer 0: 64 MHz / 250 / 16 = 16 kHz, 1600 ticks = 100 ms
    mov     r1, #249
    str     r1, [r0]
    mov     r1, #3
    str     r1, [r0, #4]
    ldr     r1, =1599
    str     r1, [r0, #0xc]          @ TCNTB0: 1599 down to 0 is 1600 ticks
    mov     r1, #0xa
    str     r1, [r0, #8]            @ manual update, auto-reload
    mov     r1, #0x9
    str     r1, [r0, #8]            @ start, auto-reload
    msr     cpsr_c, #0x13           @ IRQ on
idle:
    b       idle

timer0_isr:
    stmfd   sp!, {r0-r3, lr}
    ldr     r0, =ticks
    ldr     r1, [r0]
    add     r1, r1, #1
    str     r1, [r0]
    ldr     r0, =msg_tick
    bl      puts
    ldr     r0, =ticks
    ldr     r1, [r0]
    add     r1, r1, #'0'
    bl      putc
    mov     r1, #'\n'
    bl      putc
    ldr     r0, =I_ISPC
    mov     r1, #BIT_TIMER0
    str     r1, [r0]
    ldmfd   sp!, {r0-r3, lr}
    subs    pc, lr, #4

button_isr:
    stmfd   sp!, {r0-r3, lr}
    ldr     r0, =EXTINTPND
    ldr     r1, [r0]
    str     r1, [r0]
    tst     r1, #8                  @ EINT7: right button
    ldreq   r0, =msg_left
    ldrne   r0, =msg_right
    bl      puts
    ldr     r0, =I_ISPC
    mov     r1, #BIT_EINT4567
    str     r1, [r0]
    ldmfd   sp!, {r0-r3, lr}
    subs    pc, lr, #4

@ puts(r0 = string), putc(r1 = char): wait while the transmit FIFO is full, then queue.
puts:
    mov     r12, lr
1:  ldrb    r1, [r0], #1
    cmp     r1, #0
    moveq   pc, r12
    bl      putc
    b       1b
putc:
    ldr     r2, =UART0
1:  ldr     r3, [r2, #0x18]
    tst     r3, #0x200
    bne     1b
    strb    r1, [r2, #0x20]
    mov     pc, lr
@ Waits until the transmitter is empty.
drain:
    ldr     r2, =UART0
1:  ldr     r3, [r2, #0x10]
    tst     r3, #4
    beq     1b
    mov     pc, lr
    .ltorg

ticks:      .word 0
msg_boot:   .asciz "boot\n"
msg_tick:   .asciz "tick "
msg_left:   .asciz "button L\n"
msg_right:  .asciz "button R\n"
    .balign 4
    .global _end
_end:
