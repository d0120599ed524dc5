/*
 * Clock gating of the on-chip peripherals in CLKCON.
 */
#ifndef POWER_H
#define POWER_H

#include "common_types.h"

/* Peripheral numbers: each is the peripheral's bit in CLKCON. */
enum power_device : uint8 {
    TIMER = 3,
    ZDMA  = 4,
    SIO   = 5,
    LCD   = 6,
    BDMA  = 7,
    UART0 = 8,
    UART1 = 9,
    GPIO  = 10,
    RTC   = 11,
    ADC   = 12,
    IIC   = 13,
    IIS   = 14,
};

extern "C" {

/* Switch the clock of device on, with the BDMA clock (and the GPIO clock)
 * that the peripheral bus needs. Other values are ignored. */
void power_on(uint8 device);

/* Switch the clock of device off; the BDMA clock goes off with the last
 * peripheral-bus device. Other values are ignored. */
void power_off(uint8 device);

/* Bit device of CLKCON, 0 or 1. */
uint8 power_status(uint8 device);

} /* extern "C" */

#endif /* POWER_H */
