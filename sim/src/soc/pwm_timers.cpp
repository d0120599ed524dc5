#include "soc/pwm_timers.h"

namespace ev40 {

namespace {
constexpr FieldSpec kBuffer[] = {{"COUNT", 0, 16}};
constexpr FieldSpec kObservation[] = {{"COUNT", 0, 16, Access::kReadOnly}};
constexpr RegisterSpec kRegisters[] = {
    reg("TCFG0", 0x00, 0, {{"PRESCALER0", 0, 8}, {"PRESCALER1", 8, 8}, {"PRESCALER2", 16, 8}, {"DEAD_ZONE", 24, 8}}),
    reg("TCFG1", 0x04, 0,
        {{"MUX0", 0, 4}, {"MUX1", 4, 4}, {"MUX2", 8, 4}, {"MUX3", 12, 4}, {"MUX4", 16, 4}, {"MUX5", 20, 4},
         {"DMA", 24, 4}}),
    // Timer 0: start, manual update, output inverter, auto-reload, dead zone; timers 1..4 the first
    // four; timer 5 start, manual update, auto-reload.
    reg("TCON", 0x08, 0,
        {{"START0", 0}, {"UPDATE0", 1}, {"INVERT0", 2}, {"RELOAD0", 3}, {"DEAD_ZONE", 4}, {"START1", 8},
         {"UPDATE1", 9}, {"INVERT1", 10}, {"RELOAD1", 11}, {"START2", 12}, {"UPDATE2", 13}, {"INVERT2", 14},
         {"RELOAD2", 15}, {"START3", 16}, {"UPDATE3", 17}, {"INVERT3", 18}, {"RELOAD3", 19}, {"START4", 20},
         {"UPDATE4", 21}, {"INVERT4", 22}, {"RELOAD4", 23}, {"START5", 24}, {"UPDATE5", 25}, {"RELOAD5", 26}}),
    reg("TCNTB0", 0x0c, 0, kBuffer), reg("TCMPB0", 0x10, 0, kBuffer), reg("TCNTO0", 0x14, 0, kObservation),
    reg("TCNTB1", 0x18, 0, kBuffer), reg("TCMPB1", 0x1c, 0, kBuffer), reg("TCNTO1", 0x20, 0, kObservation),
    reg("TCNTB2", 0x24, 0, kBuffer), reg("TCMPB2", 0x28, 0, kBuffer), reg("TCNTO2", 0x2c, 0, kObservation),
    reg("TCNTB3", 0x30, 0, kBuffer), reg("TCMPB3", 0x34, 0, kBuffer), reg("TCNTO3", 0x38, 0, kObservation),
    reg("TCNTB4", 0x3c, 0, kBuffer), reg("TCMPB4", 0x40, 0, kBuffer), reg("TCNTO4", 0x44, 0, kObservation),
    reg("TCNTB5", 0x48, 0, kBuffer), reg("TCNTO5", 0x4c, 0, kObservation),
};
constexpr unsigned kTcfg0 = index_of(kRegisters, "TCFG0"), kTcfg1 = index_of(kRegisters, "TCFG1"),
                   kTcon = index_of(kRegisters, "TCON");
// Per timer: its buffers, observation register and TCON and TCFG fields.
struct TimerRegs {
  unsigned tcntb, tcmpb, tcnto;  // tcmpb: timer 5 has none (~0U)
  Field start, update, reload, prescaler, mux;
};
constexpr std::array<TimerRegs, PwmTimers::kTimers> kTimerRegs = {{
#define EV40_TIMER(n, cmp, start, update, reload, pre)                                                          \
  {index_of(kRegisters, "TCNTB" #n), cmp, index_of(kRegisters, "TCNTO" #n), field(kRegisters, "TCON", start), \
   field(kRegisters, "TCON", update), field(kRegisters, "TCON", reload), field(kRegisters, "TCFG0", pre),       \
   field(kRegisters, "TCFG1", "MUX" #n)}
    EV40_TIMER(0, index_of(kRegisters, "TCMPB0"), "START0", "UPDATE0", "RELOAD0", "PRESCALER0"),
    EV40_TIMER(1, index_of(kRegisters, "TCMPB1"), "START1", "UPDATE1", "RELOAD1", "PRESCALER0"),
    EV40_TIMER(2, index_of(kRegisters, "TCMPB2"), "START2", "UPDATE2", "RELOAD2", "PRESCALER1"),
    EV40_TIMER(3, index_of(kRegisters, "TCMPB3"), "START3", "UPDATE3", "RELOAD3", "PRESCALER1"),
    EV40_TIMER(4, index_of(kRegisters, "TCMPB4"), "START4", "UPDATE4", "RELOAD4", "PRESCALER2"),
    EV40_TIMER(5, ~0U, "START5", "UPDATE5", "RELOAD5", "PRESCALER2"),
#undef EV40_TIMER
}};
// The timer whose observation register is at each index, -1 for the others.
constexpr auto kTimerOfTcnto = [] {
  std::array<int, std::size(kRegisters)> timer{};
  timer.fill(-1);
  for (unsigned n = 0; n < PwmTimers::kTimers; ++n) timer[kTimerRegs[n].tcnto] = static_cast<int>(n);
  return timer;
}();
// A loaded count of N reads N..0, one input tick each, and the crossing comes when it leaves 0:
// N + 1 ticks. A count of 0 does not count.
constexpr std::uint32_t ticks_of(std::uint16_t count) { return count == 0 ? 0 : std::uint32_t{count} + 1; }
static_assert(ticks_of(11250) == 11251 && ticks_of(1) == 2 && ticks_of(0) == 0);

}  // namespace

PwmTimers::PwmTimers(SocContext& ctx, const Wires& wires)
    : RegisterDevice("timers", kBase, kRegisters, ctx.sched, ctx.log), ctx_(ctx), clock_(wires.clock) {
  for (unsigned n = 0; n < kTimers; ++n) irqs_[n] = wires.lines[n];
  regs_.on_read([this](unsigned index, std::uint32_t stored) { return on_read(index, stored); });
  regs_.on_peek([this](unsigned index, std::uint32_t stored) { return on_read(index, stored); });  // no side effect
  regs_.on_write([this](unsigned index, std::uint32_t o, std::uint32_t n) { on_write(index, o, n); });
  clock_.on_change([this] { on_clock_change(); });
  reset();
}

void PwmTimers::reset() {
  for (auto& t : timers_) {
    t.event.disarm(ctx_.sched);
    t.tcmp = 0;
  }
  regs_.reset();
  clock_on_ = clock_.on();
  for (unsigned n = 0; n < kTimers; ++n) timers_[n].counter = TickCounter(tick_of(n));
}

bool PwmTimers::started(unsigned n) const {
  return regs_.get(kTimerRegs[n].start) && !regs_.get(kTimerRegs[n].update);
}
bool PwmTimers::auto_reload(unsigned n) const { return regs_.get(kTimerRegs[n].reload) != 0; }

std::uint16_t PwmTimers::tcntb(unsigned n) const { return static_cast<std::uint16_t>(regs_.get(kTimerRegs[n].tcntb)); }

std::uint16_t PwmTimers::tcmpb(unsigned n) const {
  return n == 5 ? 0 : static_cast<std::uint16_t>(regs_.get(kTimerRegs[n].tcmpb));
}

Picos PwmTimers::tick_of(unsigned n) const {
  const Picos prescaler = regs_.get(kTimerRegs[n].prescaler) + 1;
  const std::uint32_t sel = regs_.get(kTimerRegs[n].mux);
  const Picos divider = sel <= 4 ? 2U << sel : 32;
  return prescaler * divider * clock_.cycle_ps();
}

// TCNTO at `now` (one less than the ticks left to the crossing), also right after a zero crossing whose event has not fired yet.
std::uint16_t PwmTimers::value_at(unsigned n, Picos now) const {
  const Timer& t = timers_[n];
  const Picos zero = t.counter.zero_time();
  if (zero > now) {
    const std::uint32_t ticks_left = t.counter.value(now);
    return static_cast<std::uint16_t>(ticks_left == 0 ? 0 : ticks_left - 1);
  }
  const std::uint16_t reload = tcntb(n);
  if (!auto_reload(n) || reload == 0) return 0;
  const Picos ticks = (now - zero) / t.counter.tick();
  return static_cast<std::uint16_t>(reload - ticks % ticks_of(reload));
}

// Takes the timer through a zero crossing due at or before `now`: the interrupt request, then the
// reload (the next period starts exactly at the crossing) or the stop at 0.
void PwmTimers::advance(unsigned n, Picos now) {
  Timer& t = timers_[n];
  const Picos zero = t.counter.zero_time();
  if (zero > now) return;
  irqs_[n].pulse();
  const std::uint16_t reload = tcntb(n);
  if (auto_reload(n) && reload != 0) {
    // Whole periods that also ended by now add nothing: the request is a latch.
    const Picos period = ticks_of(reload) * t.counter.tick();
    t.counter.load(zero + (now - zero) / period * period, ticks_of(reload));
    t.tcmp = tcmpb(n);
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
  timers_[n].event.arm(ctx_.sched, timers_[n].counter.zero_time(), on_event(n));
}

void PwmTimers::write_tcon(Picos now) {
  for (unsigned n = 0; n < kTimers; ++n) {
    Timer& t = timers_[n];
    if (regs_.get(kTimerRegs[n].update)) {  // manual update: load the buffers, hold
      t.counter.stop(now);
      t.counter.load(now, ticks_of(tcntb(n)));
      t.tcmp = tcmpb(n);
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
  clock_on_ = clock_.on();
  for (unsigned n = 0; n < kTimers; ++n) {
    if (!clock_on_) update_counting(n, now);  // pause before the period changes
    timers_[n].counter.set_tick(now, tick_of(n));
    update_counting(n, now);
  }
}

void PwmTimers::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  // Crossings that happened before this write take effect first.
  advance_all(ctx_.sched.now());
  regs_.write(offset, value, size);
}

// TCNTOn reads the count of the moment.
std::uint32_t PwmTimers::on_read(unsigned index, std::uint32_t stored) const {
  const Picos now = ctx_.sched.now();
  const int n = kTimerOfTcnto[index];
  return n < 0 ? stored : value_at(static_cast<unsigned>(n), now);
}

void PwmTimers::on_write(unsigned index, std::uint32_t old_value, std::uint32_t new_value) {
  const Picos now = ctx_.sched.now();
  switch (index) {
    case kTcfg0:
      retick_all(now);
      break;
    case kTcfg1:
      for (unsigned n = 0; n < kTimers; ++n)
        if (kTimerRegs[n].mux.get(new_value) > 4 && kTimerRegs[n].mux.get(new_value ^ old_value) != 0)
          regs_.unimplemented(index, "divider above 1/32 of timer " + std::to_string(n) + ", counted as 1/32");
      retick_all(now);
      break;
    case kTcon:
      write_tcon(now);
      break;
    default:
      break;  // the buffers take effect at the next load
  }
}

std::uint16_t PwmTimers::count(unsigned timer) const {
  return timer < kTimers ? value_at(timer, ctx_.sched.now()) : 0;
}

std::uint16_t PwmTimers::count_buffer(unsigned timer) const {
  return timer < kTimers ? tcntb(timer) : 0;
}

bool PwmTimers::running(unsigned timer) const {
  return timer < kTimers && timers_[timer].counter.counting();
}

Scheduler::Callback PwmTimers::on_event(unsigned n) {
  return [this, n](Picos when) {
    advance(n, when);
    reschedule(n);
  };
}

void PwmTimers::state(StateArchive& a) {
  a.section(name());
  regs_.state(a);
  for (unsigned n = 0; n < kTimers; ++n) {
    a.io(timers_[n].tcmp);
    timers_[n].counter.state(a);
    timers_[n].event.state(a, ctx_.sched, on_event(n));
  }
  a.io(clock_on_);
}

}  // namespace ev40
