// What every on-chip and board model may reach: the virtual clock, the event log and the board's
// reset line. Interrupt lines and the clock come to a model as handles (soc/wiring.h).
#pragma once

#include <functional>
#include <string_view>

#include "core/event_log.h"
#include "core/scheduler.h"

namespace ev40 {

struct SocContext {
  Scheduler& sched;
  EventLog& log;
  // Asserts the board's reset (the watchdog uses it); the machine resets after the current event.
  std::function<void(std::string_view cause)> request_reset;
};

}  // namespace ev40
