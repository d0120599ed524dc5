#include "board/segments.h"

namespace ev40 {

namespace {
// One segment a bit (a..g, dp), 0 = lit.
constexpr RegisterSpec kRegisters[] = {reg("SEGS", 0x0, 0xff, {{"SEGMENTS", 0, 8}})};
constexpr Field kSegments = field(kRegisters, "SEGS", "SEGMENTS");
}  // namespace

Segments::Segments(SocContext& ctx) : RegisterDevice("SEGS", kBase, kRegisters, ctx.sched, ctx.log), ctx_(ctx) {}

std::uint8_t Segments::value() const { return static_cast<std::uint8_t>(regs_.get(kSegments)); }

// The latch has no address decoding below its 4 KB page: every offset is the same byte.
std::uint32_t Segments::read(std::uint32_t, unsigned) { return regs_.get(kSegments.index); }

void Segments::write(std::uint32_t, std::uint32_t value, unsigned) {
  regs_.set(kSegments, value);
  ctx_.log.segments(ctx_.sched.now(), static_cast<std::uint8_t>(value));
}

void Segments::reset() { regs_.reset(); }

}  // namespace ev40
