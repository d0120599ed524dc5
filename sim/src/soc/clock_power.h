// Clock generator and power management: PLLCON, CLKCON, CLKSLOW, LOCKTIME.
// The processor clock is the 8 MHz input until PLLCON is first programmed, then the PLL output
// (MDIV+8)·Fin / ((PDIV+2)·2^SDIV), or the slow clock Fin / (2·SLOW_VAL) while CLKSLOW's slow bit
// is set. CLKCON bits 3..14 gate the peripherals; its idle bit halts the core until an interrupt.
// LOCKTIME is stored: the PLL locks at once. CLKCON's STOP and SL_IDLE bits are stored and
// logged as unimplemented. Offsets without a register are guest errors.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "core/register_map.h"
#include "core/time.h"

namespace ev40 {

class ClockPower : public RegisterDevice {
 public:
  static constexpr std::uint32_t kBase = 0x01d80000;
  static constexpr std::uint32_t kSize = 0x10;
  static constexpr std::uint32_t kFin = 8'000'000;
  // CLKCON bit numbers of the gated blocks.
  enum Gate : unsigned { kTimer = 3, kZdma = 4, kSio = 5, kLcd = 6, kBdma = 7, kUart0 = 8, kUart1 = 9,
                         kGpio = 10, kRtc = 11, kAdc = 12, kIic = 13, kIis = 14 };

  ClockPower(Scheduler& sched, EventLog& log);
  void reset() override;
  void state(StateArchive& a) override;

  std::uint32_t mclk_hz() const { return mclk_; }
  Picos cycle_ps() const { return period_of(mclk_); }
  // Whether the block behind CLKCON bit `gate` is clocked. A peripheral-bus block also needs the
  // BDMA bridge clock (bit 7), as on the chip.
  bool enabled(unsigned gate) const;
  std::uint32_t clkcon() const;

  // Called after any change of the processor clock or of the CLKCON gates (models rebase timing).
  void on_change(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }
  // Called when the guest sets the idle bit.
  void on_idle(std::function<void()> fn) { idle_ = std::move(fn); }
  // The core wakes from idle: the idle bit reads 0 again.
  void wake();
  bool idle() const;

 private:
  void recompute();
  void on_write(unsigned index);

  bool pll_programmed_ = false;
  std::uint32_t mclk_ = kFin;
  std::uint32_t notified_clkcon_ = 0;
  std::vector<std::function<void()>> listeners_;
  std::function<void()> idle_;
};

}  // namespace ev40
