#include "core/scheduler.h"

namespace ev40 {

Scheduler::EventId Scheduler::schedule_at(Picos when, Callback cb) {
  const EventId id = next_id_++;
  queue_.emplace(std::make_pair(when, id), std::move(cb));
  index_.emplace(id, when);
  refresh();
  return id;
}

bool Scheduler::cancel(EventId id) {
  const auto it = index_.find(id);
  if (it == index_.end()) return false;
  queue_.erase({it->second, id});
  index_.erase(it);
  refresh();
  return true;
}

unsigned Scheduler::fire_due() {
  unsigned fired = 0;
  while (!queue_.empty() && queue_.begin()->first.first <= now_) {
    auto node = queue_.extract(queue_.begin());
    index_.erase(node.key().second);
    refresh();
    // While an event runs, the clock reads its own time, so what it records and schedules is
    // exact even though the core stopped a little later, at a block boundary.
    const Picos core_time = now_;
    now_ = node.key().first < core_time ? node.key().first : core_time;
    node.mapped()(node.key().first);
    if (now_ < core_time) now_ = core_time;
    ++fired;
  }
  return fired;
}

void Scheduler::state(StateArchive& a) {
  a.section("clock");
  a.io(now_);
  a.io(next_id_);
  const std::size_t n = a.count(queue_.size(), 1U << 20);
  if (a.loading()) {
    cancel_all();
    expected_ = n;
  }
  claimed_ = 0;
  cap_ = kNever;
  refresh();
}

void Scheduler::restore(Picos when, EventId id, Callback cb) {
  if (id == 0 || id >= next_id_ || index_.contains(id)) throw StateError("snapshot damaged: an event id reused");
  queue_.emplace(std::make_pair(when, id), std::move(cb));
  index_.emplace(id, when);
  refresh();
}

void Scheduler::check_owned(const StateArchive& a) const {
  if (a.loading()) {
    if (queue_.size() != expected_) a.fail("a count of pending events that its parts do not hold");
  } else if (claimed_ != queue_.size()) {
    // Something outside the board (a debugger's timed release) has an event pending.
    throw StateError("the board cannot be saved now: an event is pending that is not the board's own");
  }
}

}  // namespace ev40
