/*
 * Counts down on virtual time and, on reaching zero, pulses an interrupt, requests a board reset,
 * or both, as WTCON enables, then starts over from WTDAT. No tick is stepped: counter_ works out
 * the count when asked, and one scheduler event stands at the next zero. Stores and clock changes
 * call advance() first, so a time-out already due is handled before the settings change.
 */
#include "soc/watchdog.h"

namespace ev40 {

namespace {
// WTCON 0x8021 enables the counter and the board reset with a prescaler field of 128, so the
// watchdog is running straight out of reset.
constexpr RegisterSpec kRegisters[] = {
    reg("WTCON", 0x0, 0x8021,
        {{"RESET_ENABLE", 0}, {"INT_ENABLE", 2}, {"CLOCK_SELECT", 3, 2}, {"ENABLE", 5}, {"PRESCALER", 8, 8}}),
    reg("WTDAT", 0x4, 0x8000, {{"COUNT", 0, 16}}),
    reg("WTCNT", 0x8, 0x8000, {{"COUNT", 0, 16}}),
};
constexpr unsigned kWtcon = index_of(kRegisters, "WTCON"), kWtdat = index_of(kRegisters, "WTDAT"),
                   kWtcnt = index_of(kRegisters, "WTCNT");
constexpr Field kResetEnable = field(kRegisters, "WTCON", "RESET_ENABLE");
constexpr Field kIntEnable = field(kRegisters, "WTCON", "INT_ENABLE");
constexpr Field kClockSelect = field(kRegisters, "WTCON", "CLOCK_SELECT");
constexpr Field kEnable = field(kRegisters, "WTCON", "ENABLE");
constexpr Field kPrescaler = field(kRegisters, "WTCON", "PRESCALER");
constexpr std::uint32_t kResetCount = 0x8000;
}  // namespace

Watchdog::Watchdog(SocContext& ctx, const Wires& wires)
    : RegisterDevice("watchdog", kBase, kRegisters, ctx.sched, ctx.log),
      ctx_(ctx),
      irq_(wires.lines[0]),
      clock_(wires.clock) {
  regs_.on_write([this](unsigned index, std::uint32_t, std::uint32_t value) { on_write(index, value); });
  regs_.on_peek([this](unsigned index, std::uint32_t stored) { return index == kWtcnt ? value_at(ctx_.sched.now()) : stored; });
  clock_.on_change([this] { on_clock_change(); });
  reset();
}

void Watchdog::reset() {
  event_.disarm(ctx_.sched);
  const Picos now = ctx_.sched.now();
  regs_.reset();
  counter_ = TickCounter(tick());
  counter_.load(now, kResetCount);
  counter_.start(now);
  reschedule();
}

bool Watchdog::running() const { return counter_.counting(); }

// WTDAT 0 counts as 1, since value_at() and advance() divide by this count or its period.
std::uint32_t Watchdog::reload_count() const { return regs_.get(kWtdat) ? regs_.get(kWtdat) : 1; }

Picos Watchdog::tick() const {
  const Picos prescaler = regs_.get(kPrescaler) + 1;
  const Picos divider = 16U << regs_.get(kClockSelect);
  return prescaler * divider * clock_.cycle_ps();
}

// WTCNT at `now`, also right after a time-out whose event has not fired yet.
std::uint32_t Watchdog::value_at(Picos now) const {
  const Picos zero = counter_.zero_time();
  if (zero > now) return counter_.value(now);
  // Past zero the count has wrapped: 7 ticks later with a reload of 5 it is 5 - 7 % 5 = 3.
  const Picos ticks = (now - zero) / counter_.tick();
  return reload_count() - static_cast<std::uint32_t>(ticks % reload_count());
}

// A time-out due at or before `now`: interrupt request, board reset, reload from WTDAT.
void Watchdog::advance(Picos now) {
  const Picos zero = counter_.zero_time();
  if (zero > now) return;
  if (regs_.get(kIntEnable)) irq_.pulse();
  if (regs_.get(kResetEnable) && ctx_.request_reset) ctx_.request_reset("watchdog");
  const Picos period = reload_count() * counter_.tick();
  // Whole missed periods are skipped: with zero at 100, a period of 50 and now at 230, the load is
  // at 200 and the next zero at 250. However many were missed, the requests above are made once.
  counter_.load(zero + (now - zero) / period * period, reload_count());
  reschedule();
}

void Watchdog::reschedule() {
  event_.arm(ctx_.sched, counter_.zero_time(), on_event());
}

void Watchdog::on_clock_change() {
  const Picos now = ctx_.sched.now();
  advance(now);
  counter_.set_tick(now, tick());
  reschedule();
}

std::uint32_t Watchdog::read(std::uint32_t offset, unsigned size) {
  // A read refreshes the count only; a time-out already due is left to the event.
  regs_.set(kWtcnt, value_at(ctx_.sched.now()));
  return regs_.read(offset, size);
}

void Watchdog::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Picos now = ctx_.sched.now();
  advance(now);
  regs_.set(kWtcnt, counter_.value(now));  // a byte store into WTCNT merges with the live count
  regs_.write(offset, value, size);
  reschedule();
}

void Watchdog::on_write(unsigned index, std::uint32_t value) {
  const Picos now = ctx_.sched.now();
  if (index == kWtcon) {
    // start() on a running counter does nothing, so storing WTCON again does not restart the
    // count.
    counter_.set_tick(now, tick());
    if (kEnable.get(value)) counter_.start(now);
    else counter_.stop(now);
  } else if (index == kWtcnt) {
    // A count of 0 would be a time-out at this very instant; as 1 it comes a full tick later.
    counter_.load(now, value ? value : 1);
  }
}

Scheduler::Callback Watchdog::on_event() {
  return [this](Picos when) {
    advance(when);
    reschedule();
  };
}

void Watchdog::state(StateArchive& a) {
  a.section(name());
  regs_.state(a);
  counter_.state(a);
  event_.state(a, ctx_.sched, on_event());
}

}  // namespace ev40
