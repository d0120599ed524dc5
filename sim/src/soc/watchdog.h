// Watchdog timer: WTCON, WTDAT, WTCNT. Running after reset with its reset output enabled (WTCON
// 0x8021, WTDAT/WTCNT 0x8000), as on the chip; counts at mclk / (prescaler+1) / {16,32,64,128};
// at zero it requests its interrupt (if enabled) and resets the board (if enabled), reloading from
// WTDAT. WTCON = 0 stops it.
//
// The counter is evaluated from virtual time (WTCNT reads the current count). Clearing the enable
// bit freezes it, setting it resumes; changes of the prescaler, the clock select or the processor
// clock keep the phase of the tick in progress. The watchdog has no CLKCON gate. A count or reload
// value of 0 is taken as 1 (a time-out one tick later), so a zero WTDAT cannot stall virtual time.
// Its interrupt is a pulse: each time-out raises the source once. Offsets without a register are
// guest errors.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "core/register_map.h"
#include "core/scheduler.h"
#include "soc/soc_context.h"
#include "soc/tick_counter.h"
#include "soc/wiring.h"

namespace ev40 {

class Watchdog : public RegisterDevice {
 public:
  static constexpr std::uint32_t kBase = 0x01d30000;
  static constexpr std::uint32_t kSize = 0x10;
  // `wires`: the WDT line and the (ungated) processor clock.
  Watchdog(SocContext& ctx, const Wires& wires);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  void state(StateArchive& a) override;
  bool running() const;

 private:
  Picos tick() const;
  std::uint32_t reload_count() const;
  std::uint32_t value_at(Picos now) const;
  void advance(Picos now);
  void reschedule();
  Scheduler::Callback on_event();
  void on_clock_change();
  void on_write(unsigned index, std::uint32_t value);

  SocContext& ctx_;
  IrqLine irq_;
  ClockGate clock_;
  TickCounter counter_;
  EventSlot event_;
};

}  // namespace ev40
