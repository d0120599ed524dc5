#include "board/segments.h"

namespace ev40 {

// The latch has no address decoding below its 4 KB page: every offset is the same byte.
std::uint32_t Segments::read(std::uint32_t, unsigned) { return value_; }

void Segments::write(std::uint32_t, std::uint32_t value, unsigned) {
  value_ = static_cast<std::uint8_t>(value);
  ctx_.log.segments(ctx_.sched.now(), value_);
}

void Segments::reset() { value_ = 0xff; }

}  // namespace ev40
