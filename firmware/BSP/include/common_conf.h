/*
 * Compile-time configuration of the firmware.
 */
#ifndef COMMON_CONF_H
#define COMMON_CONF_H

/* I/O methods of the console and the keypad. Only polling is provided. */
#define POOLING   1
#define INTERRUPT 2
#define DMA       3

#define UART0_BAUD_RATE  115200   /* console, bit/s */
#define UART0_IO_METHOD  POOLING

#define KEYPAD_IO_METHOD POOLING

#define IIC_BAUD_RATE    250000   /* IIC bus clock, Hz */

#endif /* COMMON_CONF_H */
