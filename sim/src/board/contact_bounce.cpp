/*
 * Turns one contact change into an immediate callback followed by scheduled toggles that end at
 * the requested state. Each contact keeps its unfired toggles in time order in pending_; settle
 * cancels them, a firing toggle removes its own entry, and a snapshot stores them with the
 * generator state so that the chatter can resume.
 */
#include "board/contact_bounce.h"

#include <algorithm>

namespace ev40 {

namespace {
constexpr std::size_t kMaxToggles = 6;  // of one change
}  // namespace

// A zero seed is swapped for a nonzero constant because xorshift would stay at zero for good.
ContactBounce::ContactBounce(Scheduler& sched, unsigned contacts, Picos bounce, std::uint64_t seed, Apply apply)
    : sched_(sched), bounce_(bounce), rng_(seed ? seed : 0x9e3779b97f4a7c15ULL), apply_(std::move(apply)),
      pending_(contacts) {}

std::uint64_t ContactBounce::next_random() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  return rng_;
}

void ContactBounce::settle(unsigned n) {
  for (const Toggle& t : pending_[n]) sched_.cancel(t.id);
  pending_[n].clear();
}

Scheduler::Callback ContactBounce::on_toggle(unsigned n, bool closed) {
  return [this, n, closed](Picos) {
    // Toggles fire in order: the one firing is the first still pending.
    if (!pending_[n].empty()) pending_[n].erase(pending_[n].begin());
    // The entry is removed first, so a callback that changes this contact again cancels only
    // toggles yet to fire.
    apply_(n, closed);
  };
}

void ContactBounce::change(unsigned n, bool closed) {
  settle(n);
  apply_(n, closed);
  if (bounce_ == 0) return;
  const Picos now = sched_.now();
  const unsigned toggles = 2 + 2 * static_cast<unsigned>(next_random() % 3);
  std::vector<Picos> at(toggles);
  // With bounce_ 10 at time 100 the moments lie in 101 to 110, and two may coincide.
  for (auto& t : at) t = now + 1 + next_random() % bounce_;
  std::sort(at.begin(), at.end());
  for (unsigned i = 0; i < toggles; ++i) {
    const bool state = (i % 2 == 0) ? !closed : closed;  // after an odd count of toggles: away from the new state
    pending_[n].push_back({sched_.schedule_at(at[i], on_toggle(n, state)), at[i], state});
  }
}

void ContactBounce::state(StateArchive& a) {
  a.io(rng_);
  if (a.loading() && rng_ == 0) a.fail("a bounce pattern seed of 0");
  for (unsigned n = 0; n < pending_.size(); ++n) {
    auto& list = pending_[n];
    const std::size_t count = a.count(list.size(), kMaxToggles);
    if (a.loading()) list.assign(count, Toggle{});
    for (unsigned i = 0; i < count; ++i) {
      a.io(list[i].id);
      a.io(list[i].at);
      a.io(list[i].closed);
      if (!a.loading()) sched_.claim();
      else sched_.restore(list[i].at, list[i].id, on_toggle(n, list[i].closed));
    }
  }
}

}  // namespace ev40
