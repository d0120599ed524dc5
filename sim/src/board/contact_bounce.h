// Mechanical contacts that bounce. A change takes the contact to its new state at once; with a
// bounce time configured it then toggles an even number of times (2, 4 or 6) at pseudo-random
// moments within that time, so it ends at the new state. A new change of the same contact cancels
// the chatter still pending from the previous one. The pattern comes from a fixed seed (xorshift64),
// so runs repeat.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/scheduler.h"

namespace ev40 {

class ContactBounce {
 public:
  // `contacts` contacts numbered from 0, each bouncing for up to `bounce` (0: clean contacts).
  ContactBounce(Scheduler& sched, unsigned contacts, Picos bounce, std::uint64_t seed);

  // Contact `n` goes to `closed` now: `apply` is called with it at once and again with each
  // state of its chatter, at the chatter's times.
  void change(unsigned n, bool closed, std::function<void(bool closed)> apply);
  // Drops the chatter still pending on contact `n` (a reset: the contact settles).
  void settle(unsigned n);

 private:
  std::uint64_t next_random();

  Scheduler& sched_;
  Picos bounce_;
  std::uint64_t rng_;
  std::vector<std::vector<Scheduler::EventId>> pending_;
};

}  // namespace ev40
