/*
 * Basic types of the firmware: fixed-width integers under their short names,
 * the boolean byte and its values.
 */
#ifndef COMMON_TYPES_H
#define COMMON_TYPES_H

#include <cstddef>   /* NULL */

typedef unsigned char      boolean;
typedef unsigned char      uint8;
typedef signed char        int8;
typedef unsigned short     uint16;
typedef signed short       int16;
typedef unsigned int       uint32;
typedef signed int         int32;
typedef unsigned long long uint64;
typedef signed long long   int64;

static_assert(sizeof(boolean) == 1);
static_assert(sizeof(uint8) == 1 && sizeof(int8) == 1);
static_assert(sizeof(uint16) == 2 && sizeof(int16) == 2);
static_assert(sizeof(uint32) == 4 && sizeof(int32) == 4);
static_assert(sizeof(uint64) == 8 && sizeof(int64) == 8);
static_assert(sizeof(void *) == sizeof(uint32), "addresses are 32 bits wide");

#define TRUE  1
#define FALSE 0
#define ON    1
#define OFF   0

#endif /* COMMON_TYPES_H */
