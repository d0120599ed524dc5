#include "board/contact_bounce.h"

#include <algorithm>

namespace ev40 {

ContactBounce::ContactBounce(Scheduler& sched, unsigned contacts, Picos bounce, std::uint64_t seed)
    : sched_(sched), bounce_(bounce), rng_(seed ? seed : 0x9e3779b97f4a7c15ULL), pending_(contacts) {}

std::uint64_t ContactBounce::next_random() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  return rng_;
}

void ContactBounce::settle(unsigned n) {
  for (const auto id : pending_[n]) sched_.cancel(id);
  pending_[n].clear();
}

void ContactBounce::change(unsigned n, bool closed, std::function<void(bool closed)> apply) {
  settle(n);
  apply(closed);
  if (bounce_ == 0) return;
  const Picos now = sched_.now();
  const unsigned toggles = 2 + 2 * static_cast<unsigned>(next_random() % 3);
  std::vector<Picos> at(toggles);
  for (auto& t : at) t = now + 1 + next_random() % bounce_;
  std::sort(at.begin(), at.end());
  for (unsigned i = 0; i < toggles; ++i) {
    const bool state = (i % 2 == 0) ? !closed : closed;  // after an odd count of toggles: away from the new state
    pending_[n].push_back(sched_.schedule_at(at[i], [apply, state](Picos) { apply(state); }));
  }
}

}  // namespace ev40
