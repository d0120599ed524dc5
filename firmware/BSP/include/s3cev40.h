/*
 * Embest S3CEV40 board: memory map, board devices, the interrupt handler
 * table in SDRAM and the interrupt source masks.
 */
#ifndef S3CEV40_H
#define S3CEV40_H

#include "common_types.h"

#define CPU "S3C44B0X"

/* Memory map */
#define ROM_START_ADDRESS 0x00000000u   /* flash, bank 0 */
#define ROM_SIZE          0x00200000u   /* 2 MB */
#define ROM_END_ADDRESS   (ROM_START_ADDRESS + ROM_SIZE - 1)
#define RAM_START_ADDRESS 0x0c000000u   /* SDRAM, bank 6 */
#define RAM_SIZE          0x00800000u   /* 8 MB */
#define RAM_END_ADDRESS   (RAM_START_ADDRESS + RAM_SIZE - 1)

/* Initial stack pointers of the processor modes (full descending). The
 * supervisor stack grows down from SVCSTACK through the area of USRSTACK. */
#define USRSTACK 0x0c7ff000u
#define SVCSTACK 0x0c7ff100u
#define UNDSTACK 0x0c7ff200u
#define ABTSTACK 0x0c7ff300u
#define IRQSTACK 0x0c7ff400u
#define FIQSTACK 0x0c7ff500u
#define EXC_STACK_SIZE 0x100u           /* room of each exception-mode stack */

/* 7-segment display latch (bank 1), one byte */
#define SEGS (*(volatile uint8 *)0x02140000)

/* Keypad (bank 3), byte-wide, read only */
#define KEYPAD_ADDR 0x06000000u

/* Debounce times, ms */
#define PB_KEYDOWN_DELAY     30
#define PB_KEYUP_DELAY       100
#define KEYPAD_KEYDOWN_DELAY 30
#define KEYPAD_KEYUP_DELAY   100

/*
 * Interrupt handler table: one word per exception or source, holding the
 * address of its handler. The start-up code's dispatch stubs jump through
 * these slots. The slot of interrupt source n (bit n of INTMSK) lies at
 * ISR_STARTADDRESS + 0x20 + 4n.
 */
#define ISR_STARTADDRESS 0x0c7fff00u
#define ISR_SLOT(offset) (*(volatile uint32 *)(ISR_STARTADDRESS + (offset)))
#define ISR_NSLOTS 34

#define pISR_RESET    ISR_SLOT(0x00)
#define pISR_UNDEF    ISR_SLOT(0x04)
#define pISR_SWI      ISR_SLOT(0x08)
#define pISR_PABORT   ISR_SLOT(0x0c)
#define pISR_DABORT   ISR_SLOT(0x10)
/* 0x14: reserved word */
#define pISR_IRQ      ISR_SLOT(0x18)
#define pISR_FIQ      ISR_SLOT(0x1c)
#define pISR_ADC      ISR_SLOT(0x20)
#define pISR_RTC      ISR_SLOT(0x24)
#define pISR_UTXD1    ISR_SLOT(0x28)
#define pISR_UTXD0    ISR_SLOT(0x2c)
#define pISR_SIO      ISR_SLOT(0x30)
#define pISR_IIC      ISR_SLOT(0x34)
#define pISR_URXD1    ISR_SLOT(0x38)
#define pISR_URXD0    ISR_SLOT(0x3c)
#define pISR_TIMER5   ISR_SLOT(0x40)
#define pISR_TIMER4   ISR_SLOT(0x44)
#define pISR_TIMER3   ISR_SLOT(0x48)
#define pISR_TIMER2   ISR_SLOT(0x4c)
#define pISR_TIMER1   ISR_SLOT(0x50)
#define pISR_TIMER0   ISR_SLOT(0x54)
#define pISR_UERR01   ISR_SLOT(0x58)
#define pISR_WDT      ISR_SLOT(0x5c)
#define pISR_BDMA1    ISR_SLOT(0x60)
#define pISR_BDMA0    ISR_SLOT(0x64)
#define pISR_ZDMA1    ISR_SLOT(0x68)
#define pISR_ZDMA0    ISR_SLOT(0x6c)
#define pISR_TICK     ISR_SLOT(0x70)
#define pISR_PB       ISR_SLOT(0x74)
#define pISR_ETHERNET ISR_SLOT(0x78)
#define pISR_TS       ISR_SLOT(0x7c)
#define pISR_KEYPAD   ISR_SLOT(0x80)
#define pISR_USB      ISR_SLOT(0x84)

/* Interrupt sources: bits of INTMSK, INTPND, I_ISPC */
#define BIT_ADC      (1u << 0)
#define BIT_RTC      (1u << 1)
#define BIT_UTXD1    (1u << 2)
#define BIT_UTXD0    (1u << 3)
#define BIT_SIO      (1u << 4)
#define BIT_IIC      (1u << 5)
#define BIT_URXD1    (1u << 6)
#define BIT_URXD0    (1u << 7)
#define BIT_TIMER5   (1u << 8)
#define BIT_TIMER4   (1u << 9)
#define BIT_TIMER3   (1u << 10)
#define BIT_TIMER2   (1u << 11)
#define BIT_TIMER1   (1u << 12)
#define BIT_TIMER0   (1u << 13)
#define BIT_UERR01   (1u << 14)
#define BIT_WDT      (1u << 15)
#define BIT_BDMA1    (1u << 16)
#define BIT_BDMA0    (1u << 17)
#define BIT_ZDMA1    (1u << 18)
#define BIT_ZDMA0    (1u << 19)
#define BIT_TICK     (1u << 20)
#define BIT_EINT4567 (1u << 21)
#define BIT_EINT3    (1u << 22)
#define BIT_EINT2    (1u << 23)
#define BIT_EINT1    (1u << 24)
#define BIT_EINT0    (1u << 25)
#define BIT_GLOBAL   (1u << 26)

/* Board names of the external interrupts */
#define BIT_PB       BIT_EINT4567   /* push buttons */
#define BIT_ETHERNET BIT_EINT3
#define BIT_TS       BIT_EINT2      /* touch screen */
#define BIT_KEYPAD   BIT_EINT1
#define BIT_USB      BIT_EINT0

/* Pending bits of EINT4..EINT7 in EXTINTPND, written 1 to clear */
#define BIT_EINT4     (1u << 0)
#define BIT_EINT5     (1u << 1)
#define BIT_EINT6     (1u << 2)
#define BIT_EINT7     (1u << 3)
#define BIT_IDE_DMACK BIT_EINT4
#define BIT_IDE_INTRQ BIT_EINT5
#define BIT_LEFTPB    BIT_EINT6
#define BIT_RIGHTPB   BIT_EINT7

/* Layout checks: the handler table sits above the stacks, inside SDRAM;
 * the exception-mode stacks do not overlap. */
static_assert(ISR_STARTADDRESS + 4 * ISR_NSLOTS - 1 <= RAM_END_ADDRESS);
static_assert(FIQSTACK <= ISR_STARTADDRESS);
static_assert(UNDSTACK - EXC_STACK_SIZE == SVCSTACK && ABTSTACK - EXC_STACK_SIZE == UNDSTACK &&
              IRQSTACK - EXC_STACK_SIZE == ABTSTACK && FIQSTACK - EXC_STACK_SIZE == IRQSTACK);

#endif /* S3CEV40_H */
