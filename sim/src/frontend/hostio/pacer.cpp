/*
 * Turns elapsed virtual picoseconds into a steady-clock deadline counted from a paired virtual and
 * wall start, then waits for it. Both halves of the pair move together, or later deadlines would
 * be wrong.
 */
#include "frontend/hostio/pacer.h"

#include <thread>

namespace ev40 {

Pacer::WallClock Pacer::WallClock::steady() {
  return {[] { return Clock::now(); }, [](Clock::time_point t) { std::this_thread::sleep_until(t); }};
}

Pacer::Pacer(Picos virtual_start, WallClock clock)
    : clock_(std::move(clock)), virtual_start_(virtual_start), wall_start_(clock_.now()) {}

void Pacer::pace(Picos virtual_now) {
  const Picos ahead = virtual_now > virtual_start_ ? virtual_now - virtual_start_ : 0;
  // The part below a nanosecond is dropped, but each call counts from the start, so these losses
  // do not accumulate.
  const auto elapsed = std::chrono::nanoseconds(ahead / kPicosPerNs);
  const Clock::time_point target = wall_start_ + elapsed;
  const Clock::time_point now = clock_.now();
  if (now < target) {
    clock_.sleep_until(target);
  } else if (now - target > kMaxLag) {
    // Far behind: take the present as the new start instead of running to catch up.
    virtual_start_ = virtual_now;
    wall_start_ = now;
  }
}

void Pacer::restart(Picos virtual_now) {
  virtual_start_ = virtual_now;
  wall_start_ = clock_.now();
}

}  // namespace ev40
