@ Six bytes of hostile ROM: from reset the core switches to Thumb state and spins on a Thumb
@ branch to itself, a 2-byte block. The board must still keep time (and stop at --until).

    .text
    .arm
    .global _start
_start:
    add     r0, pc, #1              @ r0 = the Thumb code below, bit 0 set: Thumb state
    bx      r0
    .thumb
    b       .
