#include "board/segments.h"

namespace ev40 {

namespace {
constexpr RegisterSpec kRegisters[] = {{"SEGS", 0x0, 0xff, 0xff}};
}  // namespace

Segments::Segments(SocContext& ctx) : ctx_(ctx), regs_("SEGS", kBase, kRegisters, ctx.sched, ctx.log) {}

// The latch has no address decoding below its 4 KB page: every offset is the same byte.
std::uint32_t Segments::read(std::uint32_t, unsigned) { return regs_.get(0); }

void Segments::write(std::uint32_t, std::uint32_t value, unsigned) {
  regs_.set(0, value & 0xff);
  ctx_.log.segments(ctx_.sched.now(), static_cast<std::uint8_t>(value));
}

void Segments::reset() { regs_.reset(); }

}  // namespace ev40
