/*
 * Turns the clock registers into one processor frequency and tells the other models when it or
 * CLKCON changes. Guest writes reach on_write(), which goes through recompute() for all registers
 * but LOCKTIME and then reports idle. Listeners read the new values back through the accessors, so
 * these are stored before the listeners run.
 */
#include "soc/clock_power.h"

namespace ev40 {

namespace {
// CLKCON's gates are one field per block, named by their bit numbers in ClockPower::Gate.
constexpr RegisterSpec kRegisters[] = {
    reg("PLLCON", 0x0, 0x38080, {{"SDIV", 0, 2}, {"", 2, 2}, {"PDIV", 4, 6}, {"", 10, 2}, {"MDIV", 12, 8}}),
    reg("CLKCON", 0x4, 0x7ff8, {{"STOP", 0}, {"SL_IDLE", 1}, {"IDLE", 2}, {"GATES", 3, 12}}),
    reg("CLKSLOW", 0x8, 0x9, {{"SLOW_VAL", 0, 4}, {"SLOW_BIT", 4}, {"PLL_OFF", 5}}),
    reg("LOCKTIME", 0xc, 0xfff, {{"LTIME_CNT", 0, 12}}),
};
constexpr unsigned kPllcon = index_of(kRegisters, "PLLCON"), kClkcon = index_of(kRegisters, "CLKCON"),
                   kLocktime = index_of(kRegisters, "LOCKTIME");
constexpr Field kSdiv = field(kRegisters, "PLLCON", "SDIV"), kPdiv = field(kRegisters, "PLLCON", "PDIV"),
                kMdiv = field(kRegisters, "PLLCON", "MDIV");
constexpr Field kStop = field(kRegisters, "CLKCON", "STOP"), kSlIdle = field(kRegisters, "CLKCON", "SL_IDLE"),
                kIdle = field(kRegisters, "CLKCON", "IDLE");
constexpr Field kSlowVal = field(kRegisters, "CLKSLOW", "SLOW_VAL"), kSlowBit = field(kRegisters, "CLKSLOW", "SLOW_BIT"),
                kPllOff = field(kRegisters, "CLKSLOW", "PLL_OFF");
// enabled() shifts by the Gate value within the whole of CLKCON, so the first gate must sit at the
// field's own bit position.
static_assert(field(kRegisters, "CLKCON", "GATES").shift == ClockPower::kTimer);
// The gates of the blocks on the peripheral bus, behind the BDMA bridge clock.
constexpr std::uint32_t kPeripheralBus = 0x7f68;
}  // namespace

ClockPower::ClockPower(Scheduler& sched, EventLog& log) : RegisterDevice("clock", kBase, kRegisters, sched, log) {
  regs_.on_write([this](unsigned index, std::uint32_t, std::uint32_t) { on_write(index); });
  reset();
}

void ClockPower::reset() {
  regs_.reset();
  // Without this, the PLLCON reset value 0x38080 (MDIV 56, PDIV 8, SDIV 0) would give 64 · 8 MHz /
  // 10 = 51.2 MHz after reset instead of the 8 MHz input.
  pll_programmed_ = false;
  recompute();
}

std::uint32_t ClockPower::clkcon() const { return regs_.get(kClkcon); }
void ClockPower::wake() { regs_.set(kIdle, 0); }
bool ClockPower::idle() const { return regs_.get(kIdle) != 0; }

bool ClockPower::enabled(unsigned gate) const {
  const std::uint32_t clkcon = regs_.get(kClkcon);
  // The range test comes first, so an oversized gate number never reaches the shift.
  if (gate > 14 || !(clkcon & (1U << gate))) return false;
  // UART0 (bit 8) reads as off while bit 7 is clear, even with its own bit set. ZDMA and BDMA are
  // outside the mask and depend on their own bits alone.
  if ((kPeripheralBus >> gate) & 1U) return (clkcon & (1U << kBdma)) != 0;
  return true;
}

void ClockPower::on_write(unsigned index) {
  if (index == kLocktime) return;
  if (index == kPllcon) pll_programmed_ = true;
  if (index == kClkcon && regs_.get(kStop)) regs_.unimplemented(index, "STOP mode");
  if (index == kClkcon && regs_.get(kSlIdle)) regs_.unimplemented(index, "SL_IDLE mode");
  recompute();
  // Runs last, so listeners have the new timing before the core is told to halt.
  if (idle() && idle_) idle_();
}

void ClockPower::recompute() {
  const std::uint32_t clkcon = regs_.get(kClkcon);
  std::uint32_t hz = kFin;
  // The slow clock takes precedence over the PLL: SLOW_VAL 9 gives 8 MHz / 18 = 444444 Hz, and 0
  // gives the undivided input.
  if (regs_.get(kSlowBit)) {
    const std::uint32_t div = regs_.get(kSlowVal);
    hz = div ? kFin / (2 * div) : kFin;
  } else if (pll_programmed_ && !regs_.get(kPllOff)) {
    const std::uint64_t mdiv = regs_.get(kMdiv), pdiv = regs_.get(kPdiv), sdiv = regs_.get(kSdiv);
    hz = static_cast<std::uint32_t>((mdiv + 8) * kFin / ((pdiv + 2) << sdiv));
  }
  // Compares all of CLKCON, so a write that changes just the idle bit can notify listeners too.
  if (hz == mclk_ && clkcon == notified_clkcon_) return;
  mclk_ = hz;
  notified_clkcon_ = clkcon;
  for (const auto& fn : listeners_) fn();
}

// The clock a snapshot restores is the one its listeners already hold: the board tells the core.
void ClockPower::state(StateArchive& a) {
  a.section(name());
  regs_.state(a);
  a.io(pll_programmed_);
  a.io(mclk_);
  a.io(notified_clkcon_);
  if (a.loading() && mclk_ == 0) a.fail("a processor clock of 0");
}

}  // namespace ev40
