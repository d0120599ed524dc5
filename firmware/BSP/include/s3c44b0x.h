/*
 * Samsung S3C44B0X on-chip registers.
 *
 * Every register is named as in the chip manual and expands to a volatile
 * 32-bit location at its fixed address, so that it reads and writes like a
 * variable: TCON |= 1 << 16;
 */
#ifndef S3C44B0X_H
#define S3C44B0X_H

#include "common_types.h"

#define REG32(addr) (*(volatile uint32 *)(addr))

/* System configuration and cache */
#define SYSCFG     REG32(0x01c00000)
#define NCACHBE0   REG32(0x01c00004)
#define NCACHBE1   REG32(0x01c00008)

/* System bus priorities */
#define SBUSCON    REG32(0x01c40000)

/* Memory controller: 13 consecutive registers from BWSCON to MRSRB7 */
#define MEMCTL_BASE 0x01c80000u
#define BWSCON     REG32(MEMCTL_BASE + 0x00)
#define BANKCON0   REG32(MEMCTL_BASE + 0x04)
#define BANKCON1   REG32(MEMCTL_BASE + 0x08)
#define BANKCON2   REG32(MEMCTL_BASE + 0x0c)
#define BANKCON3   REG32(MEMCTL_BASE + 0x10)
#define BANKCON4   REG32(MEMCTL_BASE + 0x14)
#define BANKCON5   REG32(MEMCTL_BASE + 0x18)
#define BANKCON6   REG32(MEMCTL_BASE + 0x1c)
#define BANKCON7   REG32(MEMCTL_BASE + 0x20)
#define REFRESH    REG32(MEMCTL_BASE + 0x24)
#define BANKSIZE   REG32(MEMCTL_BASE + 0x28)
#define MRSRB6     REG32(MEMCTL_BASE + 0x2c)
#define MRSRB7     REG32(MEMCTL_BASE + 0x30)
#define MEMCTL_NREGS 13
static_assert(MEMCTL_BASE + 4 * (MEMCTL_NREGS - 1) == 0x01c80030, "MRSRB7 is the 13th register");

/* UART0 */
#define ULCON0     REG32(0x01d00000)
#define UCON0      REG32(0x01d00004)
#define UFCON0     REG32(0x01d00008)
#define UMCON0     REG32(0x01d0000c)
#define UTRSTAT0   REG32(0x01d00010)
#define UERSTAT0   REG32(0x01d00014)
#define UFSTAT0    REG32(0x01d00018)
#define UMSTAT0    REG32(0x01d0001c)
#define UTXH0      REG32(0x01d00020)
#define URXH0      REG32(0x01d00024)
#define UBRDIV0    REG32(0x01d00028)

/* ULCONn fields */
#define ULCON_WORD_8BIT      (0x3u << 0)   /* word length 8 bits */
#define ULCON_WORD_MASK      (0x3u << 0)
#define ULCON_STOP_2BITS     (1u << 2)     /* clear: 1 stop bit */
#define ULCON_PARITY_MASK    (0x7u << 3)   /* 0: no parity */
#define ULCON_INFRARED       (1u << 6)     /* clear: normal mode */

/* UCONn fields */
#define UCON_RX_POLL         (0x1u << 0)   /* receive: interrupt request or polling */
#define UCON_RX_MODE_MASK    (0x3u << 0)
#define UCON_TX_POLL         (0x1u << 2)   /* transmit: interrupt request or polling */
#define UCON_TX_MODE_MASK    (0x3u << 2)
#define UCON_SEND_BREAK      (1u << 4)
#define UCON_LOOPBACK        (1u << 5)
#define UCON_RX_ERROR_INT    (1u << 6)
#define UCON_RX_TIMEOUT      (1u << 7)

/* UFCONn fields */
#define UFCON_FIFO_ENABLE    (1u << 0)
#define UFCON_RX_FIFO_RESET  (1u << 1)
#define UFCON_TX_FIFO_RESET  (1u << 2)
#define UFCON_RX_TRIGGER_4   (0x0u << 4)   /* receive trigger at 4 bytes */
#define UFCON_TX_TRIGGER_EMPTY (0x0u << 6) /* transmit trigger at empty */

/* UMCONn fields */
#define UMCON_RTS            (1u << 0)
#define UMCON_AFC            (1u << 4)     /* automatic flow control */

/* UFSTATn fields: the receive count reads 0 both when the FIFO is empty
 * and when all 16 bytes are waiting, which the full bit tells apart. */
#define UFSTAT_RX_COUNT_MASK (0xfu << 0)
#define UFSTAT_TX_COUNT_MASK (0xfu << 4)
#define UFSTAT_RX_FULL       (1u << 8)
#define UFSTAT_TX_FULL       (1u << 9)

/* UTRSTATn fields */
#define UTRSTAT_RX_READY     (1u << 0)
#define UTRSTAT_TX_EMPTY     (1u << 1)
#define UTRSTAT_TX_DONE      (1u << 2)

/* I/O ports */
#define PCONA      REG32(0x01d20000)
#define PDATA      REG32(0x01d20004)
#define PCONB      REG32(0x01d20008)
#define PDATB      REG32(0x01d2000c)
#define PCONC      REG32(0x01d20010)
#define PDATC      REG32(0x01d20014)
#define PUPC       REG32(0x01d20018)
#define PCOND      REG32(0x01d2001c)
#define PDATD      REG32(0x01d20020)
#define PUPD       REG32(0x01d20024)
#define PCONE      REG32(0x01d20028)
#define PDATE      REG32(0x01d2002c)
#define PUPE       REG32(0x01d20030)
#define PCONF      REG32(0x01d20034)
#define PDATF      REG32(0x01d20038)
#define PUPF       REG32(0x01d2003c)
#define PCONG      REG32(0x01d20040)
#define PDATG      REG32(0x01d20044)
#define PUPG       REG32(0x01d20048)
#define SPUCR      REG32(0x01d2004c)
#define EXTINT     REG32(0x01d20050)
#define EXTINTPND  REG32(0x01d20054)

/* PDATB: the LED pins, lit while low */
#define PDATB_PB9            (1u << 9)
#define PDATB_PB10           (1u << 10)

/* Port fields used by the drivers. PCONB has one bit per pin (1: the
 * pin's function), the other ports a 2-bit field per pin. */
#define PCONB_NGCS3          (1u << 8)     /* PB8: chip select of bank 3 (keypad) */
#define PCONB_PB9            (1u << 9)     /* clear: PB9 output (left LED) */
#define PCONB_PB10           (1u << 10)    /* clear: PB10 output (right LED) */
#define PCOND_ALL_LCD        0xaaaau       /* PD0..PD7: VD0..VD3, VCLK, VLINE, VM, VFRAME */
#define PUPD_ALL_OFF         0xffu
#define PCONE_PE1_MASK       (0x3u << 2)
#define PCONE_PE1_TXD0       (0x2u << 2)
#define PCONE_PE2_MASK       (0x3u << 4)
#define PCONE_PE2_RXD0       (0x2u << 4)
#define PUPE_PE1             (1u << 1)     /* set: pull-up off */
#define PUPE_PE2             (1u << 2)
#define PCONF_PF0_MASK       (0x3u << 0)
#define PCONF_PF0_IICSCL     (0x2u << 0)
#define PCONF_PF1_MASK       (0x3u << 2)
#define PCONF_PF1_IICSDA     (0x2u << 2)
#define PUPF_PF0             (1u << 0)
#define PUPF_PF1             (1u << 1)
#define PCONG_PG1_MASK       (0x3u << 2)
#define PCONG_PG1_EINT1      (0x3u << 2)
#define PUPG_PG1             (1u << 1)
#define PCONG_PG6_EINT6      (0x3u << 12)
#define PCONG_PG7_EINT7      (0x3u << 14)
#define PUPG_PG6             (1u << 6)
#define PUPG_PG7             (1u << 7)
#define PDATG_PG1            (1u << 1)     /* keypad: 0 while a key is held */

/* EXTINT: the trigger of EINTn in bits 4n+2..4n (bit 4n+3 reserved) */
#define EXTINT_SHIFT(n)      (4 * (n))
#define EXTINT_FIELD_MASK(n) (0xfu << EXTINT_SHIFT(n))
#define EXTINT_LOW_LEVEL     0x0u
#define EXTINT_HIGH_LEVEL    0x1u
#define EXTINT_FALLING_EDGE  0x2u
#define EXTINT_RISING_EDGE   0x4u
#define EXTINT_BOTH_EDGES    0x6u

static_assert((PCONE_PE1_TXD0 | PCONE_PE2_RXD0) == 0x28 && (PCONE_PE1_MASK | PCONE_PE2_MASK) == 0x3c);
static_assert((PCONF_PF0_IICSCL | PCONF_PF1_IICSDA) == 0xa);
static_assert(PCONG_PG1_EINT1 == 0xc && (EXTINT_FALLING_EDGE << EXTINT_SHIFT(1)) == 0x20);

/* Watchdog */
#define WTCON      REG32(0x01d30000)
#define WTDAT      REG32(0x01d30004)
#define WTCNT      REG32(0x01d30008)

/* PWM timers. TCON: timer 0 in bits 3..0 (start, manual update, inverter,
 * auto-reload), timer n (1..4) in bits 4n+7..4n+4, timer 5 in bits 26..24
 * (start, manual update, auto-reload). */
#define TCFG0      REG32(0x01d50000)
#define TCFG1      REG32(0x01d50004)
#define TCON       REG32(0x01d50008)
#define TCNTB0     REG32(0x01d5000c)
#define TCMPB0     REG32(0x01d50010)
#define TCNTO0     REG32(0x01d50014)
#define TCNTB1     REG32(0x01d50018)
#define TCMPB1     REG32(0x01d5001c)
#define TCNTO1     REG32(0x01d50020)
#define TCNTB2     REG32(0x01d50024)
#define TCMPB2     REG32(0x01d50028)
#define TCNTO2     REG32(0x01d5002c)
#define TCNTB3     REG32(0x01d50030)
#define TCMPB3     REG32(0x01d50034)
#define TCNTO3     REG32(0x01d50038)
#define TCNTB4     REG32(0x01d5003c)
#define TCMPB4     REG32(0x01d50040)
#define TCNTO4     REG32(0x01d50044)
#define TCNTB5     REG32(0x01d50048)
#define TCNTO5     REG32(0x01d5004c)

/* Field positions of timer n in TCON, TCFG1 */
#define TCON_SHIFT(n)   ((n) == 0 ? 0 : 4 * (n) + 4)
#define TCFG1_SHIFT(n)  (4 * (n))
#define TCON_START      0x1u    /* within a timer's TCON field */
#define TCON_UPDATE     0x2u    /* manual update */
#define TCON_AUTORELOAD_T5 0x4u /* timer 5 has no inverter */
#define TCON_AUTORELOAD 0x8u    /* timers 0..4 */
static_assert(TCON_SHIFT(3) == 16 && TCON_SHIFT(4) == 20 && TCON_SHIFT(5) == 24);
#define TCON_FIELD_MASK 0xfu    /* a timer's whole field */

/* TCFG0: prescaler 0 (timers 0, 1), 1 (timers 2, 3) and 2 (timers 4, 5) */
#define TCFG0_PRESCALER_SHIFT(p) (8 * (p))
#define TCFG0_PRESCALER_MASK(p)  (0xffu << TCFG0_PRESCALER_SHIFT(p))
/* TCFG1: the divider of timer n */
#define TCFG1_MUX_MASK(n)  (0xfu << TCFG1_SHIFT(n))
#define TCFG1_DIV2         0x0u
#define TCFG1_DIV4         0x1u
#define TCFG1_DIV8         0x2u
#define TCFG1_DIV16        0x3u
#define TCFG1_DIV32        0x4u

/* IIC bus */
#define IICCON     REG32(0x01d60000)
#define IICSTAT    REG32(0x01d60004)
#define IICADD     REG32(0x01d60008)
#define IICDS      REG32(0x01d6000c)

/* IICCON fields */
#define IICCON_ACK_ENABLE    (1u << 7)     /* drive ACK after each received byte */
#define IICCON_CLK_DIV512    (1u << 6)     /* clear: the clock source is MCLK / 16 */
#define IICCON_INT_ENABLE    (1u << 5)     /* transmit/receive interrupt */
#define IICCON_PENDING       (1u << 4)     /* byte done; write 0 to go on */
#define IICCON_PRESCALER(n)  ((uint32)(n) & 0xfu)   /* SCL = source / (n + 1) */
#define IICCON_PRESCALER_MASK 0xfu

/* IICSTAT fields */
#define IICSTAT_MODE_SHIFT   6
#define IICSTAT_MODE_MASK    (0x3u << IICSTAT_MODE_SHIFT)
#define IICSTAT_MODE(m)      ((uint32)(m) << IICSTAT_MODE_SHIFT)
#define IICSTAT_SLAVE_RX     0x0u          /* mode values */
#define IICSTAT_SLAVE_TX     0x1u
#define IICSTAT_MASTER_RX    0x2u
#define IICSTAT_MASTER_TX    0x3u
#define IICSTAT_START        (1u << 5)     /* write 1: START, 0: STOP; reads busy */
#define IICSTAT_OUTPUT_ENABLE (1u << 4)
#define IICSTAT_ARBITRATION_LOST (1u << 3)
#define IICSTAT_ADDRESSED    (1u << 2)
#define IICSTAT_GENERAL_CALL (1u << 1)
#define IICSTAT_NO_ACK       (1u << 0)     /* last received bit 1: not acknowledged */

/* Real-time clock */
#define RTCCON     REG32(0x01d70040)
#define RTCALM     REG32(0x01d70050)
#define ALMSEC     REG32(0x01d70054)
#define ALMMIN     REG32(0x01d70058)
#define ALMHOUR    REG32(0x01d7005c)
#define ALMDAY     REG32(0x01d70060)
#define ALMMON     REG32(0x01d70064)
#define ALMYEAR    REG32(0x01d70068)
#define RTCRST     REG32(0x01d7006c)
#define BCDSEC     REG32(0x01d70070)
#define BCDMIN     REG32(0x01d70074)
#define BCDHOUR    REG32(0x01d70078)
#define BCDDAY     REG32(0x01d7007c)
#define BCDDATE    REG32(0x01d70080)
#define BCDMON     REG32(0x01d70084)
#define BCDYEAR    REG32(0x01d70088)
#define TICNT      REG32(0x01d7008c)

/* RTCCON fields */
#define RTCCON_RTCEN         (1u << 0)     /* BCD registers writable (and readable) */
#define RTCCON_CLKSEL        (1u << 1)
#define RTCCON_CNTSEL        (1u << 2)
#define RTCCON_CLKRST        (1u << 3)

/* TICNT fields: a tick every (count + 1) / 128 s */
#define TICNT_INT_ENABLE     (1u << 7)
#define TICNT_COUNT_MASK     0x7fu

/* Clock and power management */
#define PLLCON     REG32(0x01d80000)
#define CLKCON     REG32(0x01d80004)
#define CLKSLOW    REG32(0x01d80008)
#define LOCKTIME   REG32(0x01d8000c)

/* PLLCON: Fout = (MDIV + 8) Fin / ((PDIV + 2) 2^SDIV) */
#define PLLCON_MDIV(n)       ((uint32)(n) << 12)
#define PLLCON_PDIV(n)       ((uint32)(n) << 4)
#define PLLCON_SDIV(n)       ((uint32)(n) << 0)

/* CLKSLOW: slow clock Fin / (2 SLOW_VAL) */
#define CLKSLOW_VAL(n)       ((uint32)(n) & 0xfu)
#define CLKSLOW_SLOW_BIT     (1u << 4)     /* slow mode on */
#define CLKSLOW_PLL_OFF      (1u << 5)

/* CLKCON: the idle bit and one clock-enable bit per peripheral (the bit
 * numbers are the device numbers of the power operations). */
#define CLKCON_IDLE   (1u << 2)
#define CLKCON_TIMER  (1u << 3)
#define CLKCON_ZDMA   (1u << 4)
#define CLKCON_SIO    (1u << 5)
#define CLKCON_LCD    (1u << 6)
#define CLKCON_BDMA   (1u << 7)
#define CLKCON_UART0  (1u << 8)
#define CLKCON_UART1  (1u << 9)
#define CLKCON_GPIO   (1u << 10)
#define CLKCON_RTC    (1u << 11)
#define CLKCON_ADC    (1u << 12)
#define CLKCON_IIC    (1u << 13)
#define CLKCON_IIS    (1u << 14)
#define CLKCON_ALL_PERIPHERALS                                                 \
    (CLKCON_TIMER | CLKCON_ZDMA | CLKCON_SIO | CLKCON_LCD | CLKCON_BDMA |       \
     CLKCON_UART0 | CLKCON_UART1 | CLKCON_GPIO | CLKCON_RTC | CLKCON_ADC |      \
     CLKCON_IIC | CLKCON_IIS)
static_assert(CLKCON_ALL_PERIPHERALS == 0x7ff8);

/* Interrupt controller */
#define INTCON     REG32(0x01e00000)
#define INTPND     REG32(0x01e00004)
#define INTMOD     REG32(0x01e00008)
#define INTMSK     REG32(0x01e0000c)
#define I_PSLV     REG32(0x01e00010)
#define I_PMST     REG32(0x01e00014)
#define I_CSLV     REG32(0x01e00018)
#define I_CMST     REG32(0x01e0001c)
#define I_ISPR     REG32(0x01e00020)
#define I_ISPC     REG32(0x01e00024)
#define F_ISPR     REG32(0x01e00038)
#define F_ISPC     REG32(0x01e0003c)

/* INTCON fields, each active when set */
#define INTCON_FIQ_DISABLE   (1u << 0)
#define INTCON_IRQ_DISABLE   (1u << 1)
#define INTCON_NON_VECTORED  (1u << 2)

/* LCD controller */
#define LCDCON1    REG32(0x01f00000)
#define LCDCON2    REG32(0x01f00004)
#define LCDSADDR1  REG32(0x01f00008)
#define LCDSADDR2  REG32(0x01f0000c)
#define LCDSADDR3  REG32(0x01f00010)
#define REDLUT     REG32(0x01f00014)
#define GREENLUT   REG32(0x01f00018)
#define BLUELUT    REG32(0x01f0001c)
#define DP1_2      REG32(0x01f00020)
#define DP4_7      REG32(0x01f00024)
#define DP3_5      REG32(0x01f00028)
#define DP2_3      REG32(0x01f0002c)
#define DP5_7      REG32(0x01f00030)
#define DP3_4      REG32(0x01f00034)
#define DP4_5      REG32(0x01f00038)
#define DP6_7      REG32(0x01f0003c)
#define LCDCON3    REG32(0x01f00040)
#define DITHMODE   REG32(0x01f00044)

/* LCDCON1 fields */
#define LCDCON1_ENVID        (1u << 0)     /* video output and the DMA on */
#define LCDCON1_INVVD        (1u << 1)
#define LCDCON1_INVFRAME     (1u << 2)
#define LCDCON1_INVLINE      (1u << 3)
#define LCDCON1_INVCLK       (1u << 4)
#define LCDCON1_DISMODE(m)   ((uint32)(m) << 5)
#define LCDCON1_DISMODE_4BIT_SINGLE 0x1u   /* 4-bit single scan */
#define LCDCON1_MMODE        (1u << 7)
#define LCDCON1_WDLY(n)      ((uint32)(n) << 8)
#define LCDCON1_WLH(n)       ((uint32)(n) << 10)
#define LCDCON1_CLKVAL(n)    ((uint32)(n) << 12)   /* VCLK = MCLK / (2 CLKVAL) */

/* LCDCON2 fields */
#define LCDCON2_LINEVAL(n)   ((uint32)(n) << 0)    /* lines - 1 */
#define LCDCON2_HOZVAL(n)    ((uint32)(n) << 10)   /* pixels / data lines - 1 */
#define LCDCON2_LINEBLANK(n) ((uint32)(n) << 21)

/* LCDCON3 fields */
#define LCDCON3_SELFREF      (1u << 0)

/* LCDSADDR1: MODESEL, then address bits 27..22 (LCDBANK) and 21..1
 * (LCDBASEU) of the frame start, as the address shifted right by 1. */
#define LCDSADDR1_MODESEL(m) ((uint32)(m) << 27)
#define LCDSADDR1_MODE_MONO  0x0u
#define LCDSADDR1_MODE_4GREY 0x1u
#define LCDSADDR1_MODE_16GREY 0x2u
#define LCDSADDR1_ADDR(a)    (((uint32)(a) >> 1) & 0x07ffffffu)

/* LCDSADDR2: byte swap, MVAL, and address bits 21..1 (LCDBASEL) of the
 * end of the frame. */
#define LCDSADDR2_BSWP       (1u << 29)
#define LCDSADDR2_MVAL(n)    ((uint32)(n) << 21)
#define LCDSADDR2_ADDR(a)    (((uint32)(a) & 0x003fffffu) >> 1)

/* LCDSADDR3 fields, in half-words */
#define LCDSADDR3_PAGEWIDTH(n) ((uint32)(n) << 0)
#define LCDSADDR3_OFFSIZE(n)   ((uint32)(n) << 9)

#endif /* S3C44B0X_H */
