/*
 * Peripheral clock gating.
 *
 * Every peripheral-bus device needs the BDMA clock (bit 7) to be reachable;
 * most also need the GPIO clock (bit 10). The power-mode bits 0..2 of CLKCON
 * and values above IIS are not peripherals and are ignored.
 */
#include "power.h"
#include "s3c44b0x.h"

/* CLKCON bits of TIMER, SIO, LCD, UART0, UART1, GPIO, RTC, ADC, IIC, IIS */
static constexpr uint32 PERIPHERAL_BUS_MASK =
    CLKCON_TIMER | CLKCON_SIO | CLKCON_LCD | CLKCON_UART0 | CLKCON_UART1 | CLKCON_GPIO |
    CLKCON_RTC | CLKCON_ADC | CLKCON_IIC | CLKCON_IIS;
static constexpr uint32 BDMA_BIT = CLKCON_BDMA;
static constexpr uint32 GPIO_BIT = CLKCON_GPIO;

static_assert(PERIPHERAL_BUS_MASK == 0x7f68);
static_assert(CLKCON_TIMER == 1u << TIMER && CLKCON_ZDMA == 1u << ZDMA && CLKCON_SIO == 1u << SIO &&
              CLKCON_LCD == 1u << LCD && CLKCON_BDMA == 1u << BDMA && CLKCON_UART0 == 1u << UART0 &&
              CLKCON_UART1 == 1u << UART1 && CLKCON_GPIO == 1u << GPIO && CLKCON_RTC == 1u << RTC &&
              CLKCON_ADC == 1u << ADC && CLKCON_IIC == 1u << IIC && CLKCON_IIS == 1u << IIS);

static_assert(PERIPHERAL_BUS_MASK ==
              ((1u << TIMER) | (1u << SIO) | (1u << LCD) | (1u << UART0) | (1u << UART1) |
               (1u << GPIO) | (1u << RTC) | (1u << ADC) | (1u << IIC) | (1u << IIS)));

static constexpr bool on_peripheral_bus(uint8 device)
{
    return device <= IIS && (PERIPHERAL_BUS_MASK & (1u << device)) != 0;
}

extern "C" void power_on(uint8 device)
{
    if (device == GPIO || device == RTC)
        CLKCON |= (1u << device) | BDMA_BIT;
    else if (on_peripheral_bus(device))
        CLKCON |= (1u << device) | GPIO_BIT | BDMA_BIT;
    else if (device == ZDMA || device == BDMA)
        CLKCON |= 1u << device;
}

extern "C" void power_off(uint8 device)
{
    if (on_peripheral_bus(device)) {
        CLKCON &= ~(1u << device);
        if ((CLKCON & PERIPHERAL_BUS_MASK) == 0)
            CLKCON &= ~BDMA_BIT;
    } else if (device == ZDMA || device == BDMA) {
        CLKCON &= ~(1u << device);
    }
}

extern "C" uint8 power_status(uint8 device)
{
    return (uint8)((CLKCON >> device) & 1u);
}
