// What every on-chip and board model may reach: the virtual clock, the event log, the interrupt
// controller, the clock generator (processor clock, CLKCON gates) and the board's reset line.
#pragma once

#include <functional>
#include <string_view>

#include "core/event_log.h"
#include "core/scheduler.h"

namespace ev40 {

class InterruptController;
class ClockPower;

struct SocContext {
  Scheduler& sched;
  EventLog& log;
  InterruptController& intc;
  ClockPower& clocks;
  // Asserts the board's reset (the watchdog uses it); the machine resets after the current event.
  std::function<void(std::string_view cause)> request_reset;
};

}  // namespace ev40
