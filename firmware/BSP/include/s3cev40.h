/*
 * Embest S3CEV40 board: memory map, board devices, the interrupt handler
 * table in SDRAM and the interrupt source masks.
 */
#ifndef S3CEV40_H
#define S3CEV40_H

#include "common_types.h"
#include "interrupt_sources.h"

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
 * ISR_STARTADDRESS + 0x20 + 4n. Each slot pISR_<NAME> is a volatile word at
 * its fixed address, which the start-up code defines from the lists of
 * interrupt_sources.h. The word at offset 0x14 is reserved and unnamed.
 */
extern "C" {
extern volatile uint32 pISR_RESET;   /* never used */
#define ISR_DECLARE_SLOT(NAME, ...) extern volatile uint32 pISR_##NAME;
EXCEPTION_SLOTS(ISR_DECLARE_SLOT)
INTERRUPT_SOURCES(ISR_DECLARE_SLOT)
#undef ISR_DECLARE_SLOT
}

/* Interrupt sources: bits of INTMSK, INTPND, I_ISPC */
enum : uint32 {
#define ISR_SOURCE_BIT(NAME, BIT, VECTOR) BIT_##NAME = 1u << (BIT),
    INTERRUPT_SOURCES(ISR_SOURCE_BIT)
#undef ISR_SOURCE_BIT
    BIT_GLOBAL = 1u << INTERRUPT_SOURCE_COUNT,   /* global mask bit of INTMSK */
};

/* Chip names of the external interrupts */
#define BIT_EINT4567 BIT_PB
#define BIT_EINT3    BIT_ETHERNET
#define BIT_EINT2    BIT_TS
#define BIT_EINT1    BIT_KEYPAD
#define BIT_EINT0    BIT_USB

static_assert(BIT_ADC == 1u << 0 && BIT_TIMER0 == 1u << 13 && BIT_TICK == 1u << 20 &&
              BIT_EINT4567 == 1u << 21 && BIT_KEYPAD == 1u << 24 && BIT_USB == 1u << 25 &&
              BIT_GLOBAL == 1u << 26);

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
static_assert(ISR_SOURCE_SLOTS + 4 * INTERRUPT_SOURCE_COUNT == 4 * ISR_NSLOTS);
static_assert(FIQSTACK <= ISR_STARTADDRESS);
static_assert(UNDSTACK - EXC_STACK_SIZE == SVCSTACK && ABTSTACK - EXC_STACK_SIZE == UNDSTACK &&
              IRQSTACK - EXC_STACK_SIZE == ABTSTACK && FIQSTACK - EXC_STACK_SIZE == IRQSTACK);

#endif /* S3CEV40_H */
