#include "soc/pwm_timers.h"

#include "soc/clock_power.h"
#include "soc/interrupt_controller.h"

namespace ev40 {

namespace {
constexpr std::uint32_t kTcfg0 = 0x00, kTcfg1 = 0x04, kTcon = 0x08;
constexpr std::uint32_t kTcntb5 = 0x48, kTcnto5 = 0x4c;
constexpr std::uint32_t kTcfg1Mask = 0x0fffffff;  // six dividers and the DMA select
constexpr std::uint32_t kTconMask = 0x07ffff1f;
// Timer n's registers for n = 0..4: TCNTBn at 0x0c + 12n, TCMPBn 4 above, TCNTOn 8 above.
constexpr std::uint32_t kTimerRegs = 0x0c, kTimerStride = 12;
constexpr std::array<unsigned, PwmTimers::kTimers> kSources = {
    InterruptController::kTimer0, InterruptController::kTimer1, InterruptController::kTimer2,
    InterruptController::kTimer3, InterruptController::kTimer4, InterruptController::kTimer5};
}  // namespace

PwmTimers::PwmTimers(SocContext& ctx) : ctx_(ctx) {
  ctx_.clocks.on_change([this] { on_clock_change(); });
  reset();
}

void PwmTimers::reset() {
  for (auto& t : timers_) {
    t.event.disarm(ctx_.sched);
    t.tcntb = t.tcmpb = t.tcmp = 0;
  }
  tcfg0_ = tcfg1_ = tcon_ = 0;
  clock_on_ = ctx_.clocks.enabled(ClockPower::kTimer);
  for (unsigned n = 0; n < kTimers; ++n) timers_[n].counter = TickCounter(tick_of(n));
}

Picos PwmTimers::tick_of(unsigned n) const {
  const Picos prescaler = ((tcfg0_ >> (8 * (n / 2))) & 0xff) + 1;
  const std::uint32_t sel = (tcfg1_ >> (4 * n)) & 0xf;
  const Picos divider = sel <= 4 ? 2U << sel : 32;
  return prescaler * divider * ctx_.clocks.cycle_ps();
}

// TCNTO at `now`, also right after a zero crossing whose event has not fired yet.
std::uint16_t PwmTimers::value_at(unsigned n, Picos now) const {
  const Timer& t = timers_[n];
  const Picos zero = t.counter.zero_time();
  if (zero > now) return static_cast<std::uint16_t>(t.counter.value(now));
  if (!auto_reload(n) || t.tcntb == 0) return 0;
  const Picos ticks = (now - zero) / t.counter.tick();
  return static_cast<std::uint16_t>(t.tcntb - ticks % t.tcntb);
}

// Takes the timer through a zero crossing due at or before `now`: the interrupt request, then the
// reload (the next period starts exactly at the crossing) or the stop at 0.
void PwmTimers::advance(unsigned n, Picos now) {
  Timer& t = timers_[n];
  const Picos zero = t.counter.zero_time();
  if (zero > now) return;
  ctx_.intc.raise(kSources[n]);
  if (auto_reload(n) && t.tcntb != 0) {
    // Whole periods that also ended by now add nothing: the request is a latch.
    const Picos period = t.tcntb * t.counter.tick();
    t.counter.load(zero + (now - zero) / period * period, t.tcntb);
    t.tcmp = t.tcmpb;
  } else {
    t.counter.load(zero, 0);
    t.counter.stop(zero);
  }
  reschedule(n);
}

void PwmTimers::advance_all(Picos now) {
  for (unsigned n = 0; n < kTimers; ++n) advance(n, now);
}

// Counting follows the start bit (without manual update), the block's clock and a non-zero count.
void PwmTimers::update_counting(unsigned n, Picos now) {
  Timer& t = timers_[n];
  const bool should = started(n) && clock_on_ && t.counter.value(now) != 0;
  if (should) t.counter.start(now);
  else t.counter.stop(now);
  reschedule(n);
}

void PwmTimers::reschedule(unsigned n) {
  timers_[n].event.arm(ctx_.sched, timers_[n].counter.zero_time(), [this, n](Picos when) {
    advance(n, when);
    reschedule(n);
  });
}

void PwmTimers::write_tcon(std::uint32_t value, Picos now) {
  tcon_ = value & kTconMask;
  for (unsigned n = 0; n < kTimers; ++n) {
    Timer& t = timers_[n];
    if (tcon_bits(n) & 0x2) {  // manual update: load the buffers, hold
      t.counter.stop(now);
      t.counter.load(now, t.tcntb);
      t.tcmp = t.tcmpb;
    }
    update_counting(n, now);
  }
}

void PwmTimers::retick_all(Picos now) {
  for (unsigned n = 0; n < kTimers; ++n) {
    timers_[n].counter.set_tick(now, tick_of(n));
    reschedule(n);
  }
}

void PwmTimers::on_clock_change() {
  const Picos now = ctx_.sched.now();
  advance_all(now);
  clock_on_ = ctx_.clocks.enabled(ClockPower::kTimer);
  for (unsigned n = 0; n < kTimers; ++n) {
    if (!clock_on_) update_counting(n, now);  // pause before the period changes
    timers_[n].counter.set_tick(now, tick_of(n));
    update_counting(n, now);
  }
}

std::uint32_t PwmTimers::read(std::uint32_t offset, unsigned size) {
  const Picos now = ctx_.sched.now();
  const std::uint32_t reg = offset & ~3U;
  std::uint32_t v = 0;
  if (reg == kTcfg0) {
    v = tcfg0_;
  } else if (reg == kTcfg1) {
    v = tcfg1_;
  } else if (reg == kTcon) {
    v = tcon_;
  } else if (reg == kTcntb5) {
    v = timers_[5].tcntb;
  } else if (reg == kTcnto5) {
    v = value_at(5, now);
  } else if (reg >= kTimerRegs && reg < kTcntb5) {
    const unsigned n = (reg - kTimerRegs) / kTimerStride;
    switch ((reg - kTimerRegs) % kTimerStride) {
      case 0: v = timers_[n].tcntb; break;
      case 4: v = timers_[n].tcmpb; break;
      default: v = value_at(n, now); break;
    }
  } else {
    ctx_.log.unknown_register(now, name(), kBase + offset, false);
  }
  return extract_sub_word(v, offset, size);
}

void PwmTimers::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Picos now = ctx_.sched.now();
  const std::uint32_t reg = offset & ~3U;
  auto merged = [&](std::uint32_t old) { return merge_sub_word(old, offset, value, size); };
  // Crossings that happened before this write take effect first.
  advance_all(now);
  if (reg == kTcfg0) {
    tcfg0_ = merged(tcfg0_);
    retick_all(now);
  } else if (reg == kTcfg1) {
    const std::uint32_t v = merged(tcfg1_) & kTcfg1Mask;
    for (unsigned n = 0; n < kTimers; ++n)
      if (((v >> (4 * n)) & 0xf) > 4 && (((v ^ tcfg1_) >> (4 * n)) & 0xf) != 0)
        ctx_.log.unknown_register(now, "timers (divider above 1/32, counted as 1/32)", kBase + offset, true);
    tcfg1_ = v;
    retick_all(now);
  } else if (reg == kTcon) {
    write_tcon(merged(tcon_), now);
  } else if (reg == kTcntb5) {
    timers_[5].tcntb = static_cast<std::uint16_t>(merged(timers_[5].tcntb));
  } else if (reg == kTcnto5) {
    // read only
  } else if (reg >= kTimerRegs && reg < kTcntb5) {
    Timer& t = timers_[(reg - kTimerRegs) / kTimerStride];
    switch ((reg - kTimerRegs) % kTimerStride) {
      case 0: t.tcntb = static_cast<std::uint16_t>(merged(t.tcntb)); break;
      case 4: t.tcmpb = static_cast<std::uint16_t>(merged(t.tcmpb)); break;
      default: break;  // TCNTOn is read only
    }
  } else {
    ctx_.log.unknown_register(now, name(), kBase + offset, true);
  }
}

std::uint16_t PwmTimers::count(unsigned timer) const {
  return timer < kTimers ? value_at(timer, ctx_.sched.now()) : 0;
}

std::uint16_t PwmTimers::count_buffer(unsigned timer) const {
  return timer < kTimers ? timers_[timer].tcntb : 0;
}

bool PwmTimers::running(unsigned timer) const {
  return timer < kTimers && timers_[timer].counter.counting();
}

}  // namespace ev40
