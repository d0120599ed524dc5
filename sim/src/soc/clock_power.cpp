#include "soc/clock_power.h"

namespace ev40 {

namespace {
constexpr std::uint32_t kPllcon = 0x0, kClkcon = 0x4, kClkslow = 0x8, kLocktime = 0xc;
constexpr std::uint32_t kSlowBit = 1U << 4, kPllOffBit = 1U << 5;
constexpr std::uint32_t kPeripheralBus = 0x7f68;
}  // namespace

void ClockPower::reset() {
  pllcon_ = 0x38080;
  clkcon_ = 0x7ff8;
  clkslow_ = 0x9;
  locktime_ = 0xfff;
  pll_programmed_ = false;
  recompute();
}

bool ClockPower::enabled(unsigned gate) const {
  if (gate > 14 || !(clkcon_ & (1U << gate))) return false;
  if ((kPeripheralBus >> gate) & 1U) return (clkcon_ & (1U << kBdma)) != 0;
  return true;
}

std::uint32_t ClockPower::read(std::uint32_t offset, unsigned size) {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
    case kPllcon: v = pllcon_; break;
    case kClkcon: v = clkcon_; break;
    case kClkslow: v = clkslow_; break;
    case kLocktime: v = locktime_; break;
    default: break;
  }
  return extract_sub_word(v, offset, size);
}

void ClockPower::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  switch (offset & ~3U) {
    case kPllcon:
      pllcon_ = merge_sub_word(pllcon_, offset, value, size) & 0xfffff;
      pll_programmed_ = true;
      break;
    case kClkcon:
      clkcon_ = merge_sub_word(clkcon_, offset, value, size) & 0x7fff;
      break;
    case kClkslow:
      clkslow_ = merge_sub_word(clkslow_, offset, value, size) & 0x3f;
      break;
    case kLocktime:
      locktime_ = merge_sub_word(locktime_, offset, value, size) & 0xfff;
      return;
    default:
      return;
  }
  recompute();
  if ((clkcon_ & kIdleBit) && idle_) idle_();
}

void ClockPower::recompute() {
  std::uint32_t hz = kFin;
  if (clkslow_ & kSlowBit) {
    const std::uint32_t div = clkslow_ & 0xf;
    hz = div ? kFin / (2 * div) : kFin;
  } else if (pll_programmed_ && !(clkslow_ & kPllOffBit)) {
    const std::uint64_t mdiv = (pllcon_ >> 12) & 0xff, pdiv = (pllcon_ >> 4) & 0x3f, sdiv = pllcon_ & 0x3;
    hz = static_cast<std::uint32_t>((mdiv + 8) * kFin / ((pdiv + 2) << sdiv));
  }
  if (hz == mclk_ && clkcon_ == notified_clkcon_) return;
  mclk_ = hz;
  notified_clkcon_ = clkcon_;
  for (const auto& fn : listeners_) fn();
}

}  // namespace ev40
