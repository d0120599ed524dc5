/*
 * AT24C04 serial EEPROM on the IIC bus: 512 bytes in two blocks of 256,
 * written in pages of 16. Address bit 8 selects the block; higher bits are
 * ignored, so 0x200 is 0x000 again.
 *
 * Every operation is one or more complete bus transactions, each ended by
 * a STOP; a write returns once the chip's write cycle is over (it polls the
 * chip, for 20 ms at most). Each tells its caller whether the chip took
 * part: FALSE when a byte was not acknowledged (no chip, or busy), the
 * write cycle did not end in time or the bus controller failed; the
 * operation then stops there, so a failed store or clear may have written
 * its first pages.
 */
#ifndef AT24C04_H
#define AT24C04_H

#include "common_types.h"

#define AT24C04_WIDTH 8     /* bits per word */
#define AT24C04_DEPTH 512   /* bytes */

extern "C" {

/* Write data at addr. */
boolean at24c04_bytewrite(uint16 addr, uint8 data);

/* Read the byte at addr into *data (left as it was on failure). */
boolean at24c04_byteread(uint16 addr, uint8 *data);

/* Write 0x00 to all 512 bytes. */
boolean at24c04_clear(void);

/* Write the 512 bytes of buffer. */
boolean at24c04_store(const uint8 *buffer);

/* Read all 512 bytes into buffer. */
boolean at24c04_load(uint8 *buffer);

} /* extern "C" */

#endif /* AT24C04_H */
