/*
 * The 8x16 font of the LCD text: 256 glyphs of 16 bytes, indexed by the
 * character code taken as unsigned. Byte k of a glyph is its pixel row k
 * (row 0 at the top); bit 7 is the leftmost column, a set bit is ink.
 *
 * Glyphs exist for the printable ASCII codes 0x21..0x7e, and for 0xd1 and
 * 0xf1 (both a lower-case n with tilde); every other code is blank. Rows 0,
 * 14 and 15 are empty in every glyph; capitals and digits stand on rows
 * 3..11, descenders reach row 13; column 7 is empty except in '%'.
 */
#ifndef FONT8X16_H
#define FONT8X16_H

#include <array>

#include "common_types.h"

#define FONT_WIDTH        8
#define FONT_HEIGHT       16
#define FONT_GLYPHS       256
#define FONT_GLYPH_BYTES  FONT_HEIGHT
#define FONT_SIZE         (FONT_GLYPHS * FONT_GLYPH_BYTES)

static_assert(FONT_SIZE == 4096);

extern "C" const std::array<uint8, FONT_SIZE> font;

#endif /* FONT8X16_H */
