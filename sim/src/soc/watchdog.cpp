#include "soc/watchdog.h"

#include "soc/clock_power.h"
#include "soc/interrupt_controller.h"

namespace ev40 {

namespace {
constexpr std::uint32_t kWtcon = 0x0, kWtdat = 0x4, kWtcnt = 0x8;
constexpr std::uint32_t kWtconMask = 0xff3d;
constexpr std::uint32_t kResetEnable = 1U << 0, kIntEnable = 1U << 2, kEnable = 1U << 5;
constexpr std::uint32_t kResetWtcon = 0x8021, kResetCount = 0x8000;
}  // namespace

Watchdog::Watchdog(SocContext& ctx) : ctx_(ctx) {
  ctx_.clocks.on_change([this] { on_clock_change(); });
  reset();
}

void Watchdog::reset() {
  event_.disarm(ctx_.sched);
  const Picos now = ctx_.sched.now();
  wtcon_ = kResetWtcon;
  wtdat_ = kResetCount;
  counter_ = TickCounter(tick());
  counter_.load(now, kResetCount);
  counter_.start(now);
  reschedule();
}

bool Watchdog::running() const { return counter_.counting(); }

Picos Watchdog::tick() const {
  const Picos prescaler = ((wtcon_ >> 8) & 0xff) + 1;
  const Picos divider = 16U << ((wtcon_ >> 3) & 0x3);
  return prescaler * divider * ctx_.clocks.cycle_ps();
}

// WTCNT at `now`, also right after a time-out whose event has not fired yet.
std::uint32_t Watchdog::value_at(Picos now) const {
  const Picos zero = counter_.zero_time();
  if (zero > now) return counter_.value(now);
  const Picos ticks = (now - zero) / counter_.tick();
  return reload_count() - static_cast<std::uint32_t>(ticks % reload_count());
}

// A time-out due at or before `now`: interrupt request, board reset, reload from WTDAT.
void Watchdog::advance(Picos now) {
  const Picos zero = counter_.zero_time();
  if (zero > now) return;
  if (wtcon_ & kIntEnable) ctx_.intc.raise(InterruptController::kWdt);
  if ((wtcon_ & kResetEnable) && ctx_.request_reset) ctx_.request_reset("watchdog");
  const Picos period = reload_count() * counter_.tick();
  counter_.load(zero + (now - zero) / period * period, reload_count());
  reschedule();
}

void Watchdog::reschedule() {
  event_.arm(ctx_.sched, counter_.zero_time(), [this](Picos when) {
    advance(when);
    reschedule();
  });
}

void Watchdog::on_clock_change() {
  const Picos now = ctx_.sched.now();
  advance(now);
  counter_.set_tick(now, tick());
  reschedule();
}

std::uint32_t Watchdog::read(std::uint32_t offset, unsigned size) {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
    case kWtcon: v = wtcon_; break;
    case kWtdat: v = wtdat_; break;
    case kWtcnt: v = value_at(ctx_.sched.now()); break;
    default: ctx_.log.unknown_register(ctx_.sched.now(), name(), kBase + offset, false); break;
  }
  return extract_sub_word(v, offset, size);
}

void Watchdog::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Picos now = ctx_.sched.now();
  advance(now);
  switch (offset & ~3U) {
    case kWtcon:
      wtcon_ = merge_sub_word(wtcon_, offset, value, size) & kWtconMask;
      counter_.set_tick(now, tick());
      if (wtcon_ & kEnable) counter_.start(now);
      else counter_.stop(now);
      break;
    case kWtdat:
      wtdat_ = merge_sub_word(wtdat_, offset, value, size) & 0xffff;
      break;
    case kWtcnt: {
      const std::uint32_t count = merge_sub_word(counter_.value(now), offset, value, size) & 0xffff;
      counter_.load(now, count ? count : 1);
      break;
    }
    default:
      ctx_.log.unknown_register(now, name(), kBase + offset, true);
      break;
  }
  reschedule();
}

}  // namespace ev40
