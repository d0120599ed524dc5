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
  // What a contact does to the board: contact `n` is now `closed` (or open).
  using Apply = std::function<void(unsigned n, bool closed)>;
  // `contacts` contacts numbered from 0, each bouncing for up to `bounce` (0: clean contacts).
  ContactBounce(Scheduler& sched, unsigned contacts, Picos bounce, std::uint64_t seed, Apply apply);

  // Contact `n` goes to `closed` now: it is applied at once and again with each state of its
  // chatter, at the chatter's times.
  void change(unsigned n, bool closed);
  // Drops the chatter still pending on contact `n` (a reset: the contact settles).
  void settle(unsigned n);
  // The pattern generator and the chatter still pending, in a snapshot.
  void state(StateArchive& a);

 private:
  struct Toggle {
    Scheduler::EventId id;
    Picos at;
    bool closed;
  };
  std::uint64_t next_random();
  Scheduler::Callback on_toggle(unsigned n, bool closed);

  Scheduler& sched_;
  Picos bounce_;
  std::uint64_t rng_;
  Apply apply_;
  std::vector<std::vector<Toggle>> pending_;
};

}  // namespace ev40
