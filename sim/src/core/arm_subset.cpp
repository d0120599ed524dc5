/*
 * Gives the flags a condition's outcome depends on: a code and its negation share a mask, and AL
 * and 0xf read none.
 */
#include "core/arm_subset.h"

namespace ev40::arm {

unsigned flags_read(std::uint32_t cond) {
  switch (cond) {
    case 0x0: case 0x1: return 1U << kZ;
    case 0x2: case 0x3: return 1U << kC;
    case 0x4: case 0x5: return 1U << kN;
    case 0x6: case 0x7: return 1U << kV;
    case 0x8: case 0x9: return 1U << kC | 1U << kZ;
    case 0xa: case 0xb: return 1U << kN | 1U << kV;
    case 0xc: case 0xd: return 1U << kZ | 1U << kN | 1U << kV;
    default: return 0;
  }
}

}  // namespace ev40::arm
