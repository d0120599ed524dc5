/*
 * IIC bus master on the S3C44B0X controller, by polling its pending flag.
 *
 * A transaction is iic_start, then iic_putByte / iic_getByte, then
 * iic_stop; iic_start again without a stop is a repeated START. Every step
 * waits for the controller to complete its byte for a bounded time only:
 * a controller that never completes one fails the step.
 */
#ifndef IIC_H
#define IIC_H

#include "common_types.h"

/* mode of iic_start: the mode field (bits 7..6) of IICSTAT */
#define IIC_Rx 2   /* master receive */
#define IIC_Tx 3   /* master transmit */

/* ack of iic_getByte */
#define RxACK    1   /* acknowledge the byte: more are to follow */
#define NO_RxACK 0   /* do not: the last byte */

extern "C" {

/* Power the controller, route port F pins 0 and 1 to IICSCL and IICSDA
 * with their pull-ups, own address 0x08, SCL at IIC_BAUD_RATE from mclk. */
void iic_init(void);

/* START (or repeated START) in mode and send byte, the control byte.
 * TRUE if the byte went out and a slave acknowledged it. */
boolean iic_start(uint8 mode, uint8 byte);

/* Send byte; TRUE if it went out and was acknowledged. */
boolean iic_putByte(uint8 byte);

/* Receive a byte, acknowledging it when ack is RxACK. When the controller
 * does not complete it, iic_timeout() reads TRUE and the result is 0xff. */
uint8 iic_getByte(uint8 ack);

/* TRUE if the last iic_start, iic_putByte or iic_getByte gave up waiting
 * for the controller. */
boolean iic_timeout(void);

/* STOP, wait until the bus is free, then wait ms milliseconds. */
void iic_stop(uint16 ms);

} /* extern "C" */

#endif /* IIC_H */
