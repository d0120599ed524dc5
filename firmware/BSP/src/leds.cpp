/*
 * LEDs on port B pins 9 (LEFT_LED) and 10 (RIGHT_LED), lit when the pin is
 * low. The state byte mirrors which are lit: bit 0 left, bit 1 right.
 */
#include "leds.h"
#include "power.h"
#include "s3c44b0x.h"

static constexpr uint32 LED_PIN_SHIFT = 9;

static uint8 state;

extern "C" void leds_init(void)
{
    power_on(GPIO);
    PCONB &= ~(PCONB_PB9 | PCONB_PB10);   /* outputs */
    led_off(RIGHT_LED);
    led_off(LEFT_LED);
}

extern "C" void led_on(uint8 led)
{
    state |= led;
    PDATB &= ~((uint32)led << LED_PIN_SHIFT);
}

extern "C" void led_off(uint8 led)
{
    state &= (uint8)~led;
    PDATB |= (uint32)led << LED_PIN_SHIFT;
}

extern "C" void led_toggle(uint8 led)
{
    state ^= led;
    PDATB ^= (uint32)led << LED_PIN_SHIFT;
}

extern "C" uint8 led_status(uint8 led)
{
    return (uint8)((state & led) >> (led == RIGHT_LED ? 1 : 0));
}
