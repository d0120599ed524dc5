@ The benchmark's loops for qemu-system-arm -M versatilepb, as ev40bench runs them on ev40sim:
@ ITERATIONS passes of the loop body, then a semihosting SYS_EXIT.
@   COMPUTE: 16 data-processing instructions, then the count and the branch (18 per pass);
@   otherwise: a read of the PL011 flag register (UARTFR) and a test of its transmit-FIFO-full
@   bit, then the count and the branch (4 per pass).

    .text
    .arm
    .global _start
_start:
    ldr     r4, =ITERATIONS
    ldr     r3, =0x101f1000         @ PL011 UART0
    mov     r0, #0
    mov     r1, #1
loop:
#ifdef COMPUTE
    .rept 4
    add     r0, r0, r1
    eor     r2, r0, r1, lsl #3
    add     r1, r1, r2
    mov     r1, r1, ror #4
    .endr
#else
    ldr     r0, [r3, #0x18]
    tst     r0, #0x20
#endif
    subs    r4, r4, #1
    bne     loop
    mov     r0, #0x18               @ SYS_EXIT
    ldr     r1, =0x20026            @ ADP_Stopped_ApplicationExit
    svc     0x123456
    b       .
