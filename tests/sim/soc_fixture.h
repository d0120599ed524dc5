// The on-chip context the peripheral models run in, without CPU or bus: a virtual clock with its
// event queue, the event log (kept in memory), the interrupt controller and the clock generator.
// Tests drive a model through its registers as firmware would and step virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_reader.h"
#include "common/registers.h"
#include "core/event_log.h"
#include "core/scheduler.h"
#include "core/time.h"
#include "soc/clock_power.h"
#include "soc/interrupt_controller.h"
#include "soc/s3c44b0x.h"
#include "soc/soc_context.h"

namespace ev40::test {

inline constexpr Picos us(std::uint64_t n) { return n * kPicosPerUs; }
inline constexpr Picos ms(std::uint64_t n) { return n * kPicosPerMs; }
inline constexpr Picos sec(std::uint64_t n) { return n * kPicosPerS; }

class SocFixture : public ::testing::Test {
 protected:
  SocFixture() { log.keep_in_memory(true); }

  // Moves virtual time to `t`, firing every event due on the way at its own time.
  void run_until(Picos t) {
    while (sched.next_deadline() <= t) {
      sched.advance_to(sched.next_deadline());
      sched.fire_due();
    }
    sched.advance_to(t);
  }
  void run_for(Picos d) { run_until(sched.now() + d); }

  // PLLCON = 0x38021: 64 MHz from the 8 MHz crystal, as the start-up code sets it.
  void set_pll_64mhz() { clocks.write(reg(clocks, "PLLCON"), 0x38021, 4); }
  void set_clkcon(std::uint32_t v) { clocks.write(reg(clocks, "CLKCON"), v, 4); }
  void gate(unsigned bit, bool on) {
    const std::uint32_t v = clocks.clkcon();
    set_clkcon(on ? v | (1U << bit) : v & ~(1U << bit));
  }

  bool pending(unsigned source) const { return (intc.pending() >> source) & 1U; }
  // The handler's acknowledge: I_ISPC = the source's bit.
  void acknowledge(unsigned source) { intc.write(reg(intc, "I_ISPC"), 1U << source, 4); }

  // Log lines of one type ("led", "segments", "guest-error", ...).
  std::vector<std::string> log_of(std::string_view type) const { return events::lines_of_type(log.lines(), type); }

  Scheduler sched;
  EventLog log;
  InterruptController intc{sched, log};
  ClockPower clocks{sched, log};
  std::vector<std::string> resets;
  SocContext ctx{sched, log, [this](std::string_view cause) { resets.emplace_back(cause); }};
  // The lines and the gate the chip hands the block of this table entry.
  Wires wires(const ChipBlock& block) { return wires_of(block, intc, clocks); }
};

}  // namespace ev40::test
