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

/* UFSTAT0 fields */
#define UFSTAT_RX_COUNT_MASK 0x00f
#define UFSTAT_TX_FULL       (1u << 9)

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

/* IIC bus */
#define IICCON     REG32(0x01d60000)
#define IICSTAT    REG32(0x01d60004)
#define IICADD     REG32(0x01d60008)
#define IICDS      REG32(0x01d6000c)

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

/* Clock and power management */
#define PLLCON     REG32(0x01d80000)
#define CLKCON     REG32(0x01d80004)
#define CLKSLOW    REG32(0x01d80008)
#define LOCKTIME   REG32(0x01d8000c)

#define CLKCON_IDLE (1u << 2)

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

#endif /* S3C44B0X_H */
