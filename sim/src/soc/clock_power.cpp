#include "soc/clock_power.h"

namespace ev40 {

namespace {
constexpr RegisterSpec kRegisters[] = {
    {"PLLCON", 0x0, 0x38080, 0xfffff},
    {"CLKCON", 0x4, 0x7ff8, 0x7fff},
    {"CLKSLOW", 0x8, 0x9, 0x3f},
    {"LOCKTIME", 0xc, 0xfff, 0xfff},
};
constexpr std::uint32_t kStopBit = 1U << 0, kSlIdleBit = 1U << 1;
constexpr std::uint32_t kSlowBit = 1U << 4, kPllOffBit = 1U << 5;
constexpr std::uint32_t kPeripheralBus = 0x7f68;
}  // namespace

ClockPower::ClockPower(Scheduler& sched, EventLog& log) : regs_("clock", kBase, kRegisters, sched, log) {
  regs_.on_write([this](unsigned index, std::uint32_t, std::uint32_t) { on_write(index); });
  reset();
}

void ClockPower::reset() {
  regs_.reset();
  pll_programmed_ = false;
  recompute();
}

bool ClockPower::enabled(unsigned gate) const {
  const std::uint32_t clkcon = regs_.get(kClkcon);
  if (gate > 14 || !(clkcon & (1U << gate))) return false;
  if ((kPeripheralBus >> gate) & 1U) return (clkcon & (1U << kBdma)) != 0;
  return true;
}

std::uint32_t ClockPower::read(std::uint32_t offset, unsigned size) { return regs_.read(offset, size); }

void ClockPower::write(std::uint32_t offset, std::uint32_t value, unsigned size) { regs_.write(offset, value, size); }

void ClockPower::on_write(unsigned index) {
  if (index == kLocktime) return;
  if (index == kPllcon) pll_programmed_ = true;
  if (index == kClkcon && (regs_.get(kClkcon) & kStopBit)) regs_.unimplemented(index, "STOP mode");
  if (index == kClkcon && (regs_.get(kClkcon) & kSlIdleBit)) regs_.unimplemented(index, "SL_IDLE mode");
  recompute();
  if (idle() && idle_) idle_();
}

void ClockPower::recompute() {
  const std::uint32_t clkslow = regs_.get(kClkslow), pllcon = regs_.get(kPllcon), clkcon = regs_.get(kClkcon);
  std::uint32_t hz = kFin;
  if (clkslow & kSlowBit) {
    const std::uint32_t div = clkslow & 0xf;
    hz = div ? kFin / (2 * div) : kFin;
  } else if (pll_programmed_ && !(clkslow & kPllOffBit)) {
    const std::uint64_t mdiv = (pllcon >> 12) & 0xff, pdiv = (pllcon >> 4) & 0x3f, sdiv = pllcon & 0x3;
    hz = static_cast<std::uint32_t>((mdiv + 8) * kFin / ((pdiv + 2) << sdiv));
  }
  if (hz == mclk_ && clkcon == notified_clkcon_) return;
  mclk_ = hz;
  notified_clkcon_ = clkcon;
  for (const auto& fn : listeners_) fn();
}

}  // namespace ev40
