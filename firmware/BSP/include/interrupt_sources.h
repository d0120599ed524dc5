/*
 * The one list of the exceptions and interrupt sources of the S3C44B0X as
 * this board uses them. Everything that names them one by one is generated
 * from these lists: the vector table and dispatch stubs of the start-up
 * code, the handler-table slots and source masks of the board header, the
 * default handlers, their declarations and their installation.
 *
 * Included by C++ and by the preprocessed start-up code, so it holds only
 * macros.
 */
#ifndef INTERRUPT_SOURCES_H
#define INTERRUPT_SOURCES_H

/*
 * X(NAME, OFFSET, KIND): the exceptions with a slot of their own, in the
 * order the default handlers are installed. OFFSET is both the ARM
 * exception vector and the slot's offset in the handler table; KIND is the
 * handler's declaration kind.
 */
#define EXCEPTION_SLOTS(X)                                                     \
    X(SWI,    0x08, "SWI")                                                     \
    X(UNDEF,  0x04, "UNDEF")                                                   \
    X(IRQ,    0x18, "IRQ")                                                     \
    X(FIQ,    0x1c, "FIQ")                                                     \
    X(PABORT, 0x0c, "ABORT")                                                   \
    X(DABORT, 0x10, "ABORT")

/*
 * X(NAME, BIT, VECTOR): the 26 interrupt sources by bit number (their bit
 * in INTMSK, INTPND and I_ISPC), named by the board's use of them.
 * VECTOR is the address of the source's entry in vectored mode. The slot of
 * source BIT lies at ISR_STARTADDRESS + 0x20 + 4 * BIT.
 */
#define INTERRUPT_SOURCES(X)                                                   \
    X(ADC,       0, 0xc0)                                                      \
    X(RTC,       1, 0xa0)   /* RTC alarm */                                    \
    X(UTXD1,     2, 0x94)                                                      \
    X(UTXD0,     3, 0x90)                                                      \
    X(SIO,       4, 0x8c)                                                      \
    X(IIC,       5, 0x88)                                                      \
    X(URXD1,     6, 0x84)                                                      \
    X(URXD0,     7, 0x80)                                                      \
    X(TIMER5,    8, 0x74)                                                      \
    X(TIMER4,    9, 0x70)                                                      \
    X(TIMER3,   10, 0x6c)                                                      \
    X(TIMER2,   11, 0x68)                                                      \
    X(TIMER1,   12, 0x64)                                                      \
    X(TIMER0,   13, 0x60)                                                      \
    X(UERR01,   14, 0x54)                                                      \
    X(WDT,      15, 0x50)                                                      \
    X(BDMA1,    16, 0x4c)                                                      \
    X(BDMA0,    17, 0x48)                                                      \
    X(ZDMA1,    18, 0x44)                                                      \
    X(ZDMA0,    19, 0x40)                                                      \
    X(TICK,     20, 0x34)   /* RTC time tick */                                \
    X(PB,       21, 0x30)   /* EINT4..EINT7: push buttons */                   \
    X(ETHERNET, 22, 0x2c)   /* EINT3 */                                        \
    X(TS,       23, 0x28)   /* EINT2: touch screen */                          \
    X(KEYPAD,   24, 0x24)   /* EINT1 */                                        \
    X(USB,      25, 0x20)   /* EINT0 */

#define INTERRUPT_SOURCE_COUNT 26

/* Handler table in SDRAM: one word per exception or source. */
#define ISR_STARTADDRESS 0x0c7fff00
#define ISR_SOURCE_SLOTS 0x20          /* offset of the slot of source 0 */
#define ISR_NSLOTS       34

#endif /* INTERRUPT_SOURCES_H */
