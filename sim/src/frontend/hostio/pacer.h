// Keeps virtual time in step with wall time for realtime runs. Every call compares the virtual
// time elapsed since the start with the steady clock's time elapsed since the same start, and
// sleeps off any lead, so errors of single sleeps never add up. A host too slow to keep up runs
// flat out; after a stall of more than kMaxLag (the process was stopped, the host overloaded) the
// start point moves, so the board does not race to catch up.
#pragma once

#include <chrono>
#include <functional>

#include "core/time.h"

namespace ev40 {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kMaxLag = std::chrono::milliseconds(250);

  // The wall clock and the way to wait for it (the steady clock and a real sleep by default).
  struct WallClock {
    std::function<Clock::time_point()> now;
    std::function<void(Clock::time_point)> sleep_until;
    static WallClock steady();
  };

  explicit Pacer(Picos virtual_start, WallClock clock = WallClock::steady());
  // Called with the current virtual time; returns once wall time has caught up with it.
  void pace(Picos virtual_now);
  // Takes the present as the new start (after the board was halted for a debugger).
  void restart(Picos virtual_now);

 private:
  WallClock clock_;
  Picos virtual_start_;
  Clock::time_point wall_start_;
};

}  // namespace ev40
