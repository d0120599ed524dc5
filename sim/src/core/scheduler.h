// The virtual clock and its event queue. Peripherals schedule callbacks at absolute times; the
// machine's run loop executes the CPU up to the next one and fires every event that is due, in
// order of time and then of scheduling.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "core/state.h"
#include "core/time.h"

namespace ev40 {

class Scheduler {
 public:
  using EventId = std::uint64_t;
  // The callback gets the time it was scheduled for (which may be a little before now(), since
  // the CPU is stopped at block boundaries); periodic models re-arm from it so they never drift.
  using Callback = std::function<void(Picos when)>;

  Picos now() const { return now_; }
  // Time of the earliest pending event, kNever if none.
  Picos next_deadline() const { return queue_.empty() ? kNever : queue_.begin()->first.first; }

  // Schedules `cb` at absolute time `when` (a time in the past fires at the next opportunity).
  EventId schedule_at(Picos when, Callback cb);
  EventId schedule_in(Picos delay, Callback cb) { return schedule_at(now_ + delay, std::move(cb)); }
  // Cancels a pending event; unknown or already fired ids are ignored. Returns whether it was pending.
  bool cancel(EventId id);
  void cancel_all() { queue_.clear(); index_.clear(); }
  bool pending(EventId id) const { return index_.contains(id); }
  std::size_t pending_count() const { return queue_.size(); }

  // Snapshots. The clock, the next id and the number of pending events are the scheduler's
  // part; each event is written by the model that owns it (claim() while writing, restore() while
  // reading, with its own id, so that events due at the same time fire in their order). A board
  // that has written or read every part checks with check_owned() that every event was.
  void state(StateArchive& a);
  void claim() { ++claimed_; }
  void restore(Picos when, EventId id, Callback cb);
  void check_owned(const StateArchive& a) const;

  // Moves the clock forward (never backwards).
  void advance_to(Picos t) {
    if (t > now_) now_ = t;
  }
  void advance_by(Picos dt) { now_ += dt; }
  // Takes back time the core charged ahead for instructions it did not execute (it stopped inside
  // a block for the debugger). Nothing fires while the core runs, so no event is undone.
  void give_back(Picos dt) { now_ = dt < now_ ? now_ - dt : 0; }
  // Fires every event due at now(); returns how many fired.
  unsigned fire_due();

  // Pointer the CPU's block hook reads to know when to stop, kept current on every change: the
  // next event's time, or the cap if that is sooner.
  const Picos* deadline_ptr() const { return &cached_deadline_; }
  // The core caps the deadline while it runs: at its time limit, or at 0 when its block hook must
  // look at more than the time. kNever when it does not run.
  void set_cap(Picos cap) {
    cap_ = cap;
    refresh();
  }

 private:
  void refresh() { cached_deadline_ = std::min(next_deadline(), cap_); }

  Picos now_ = 0;
  Picos cached_deadline_ = kNever;
  Picos cap_ = kNever;
  EventId next_id_ = 1;
  std::size_t claimed_ = 0, expected_ = 0;
  std::map<std::pair<Picos, EventId>, Callback> queue_;
  std::map<EventId, Picos> index_;
};

// The one pending event of a model whose due time moves with its state (a counter's next zero, a
// frame's end). Arming at the time already pending keeps it; another time replaces it; kNever
// disarms. The slot is empty again when its callback runs.
class EventSlot {
 public:
  EventSlot() = default;
  // The pending callback refers to this slot: it is never copied or moved.
  EventSlot(const EventSlot&) = delete;
  EventSlot& operator=(const EventSlot&) = delete;

  void arm(Scheduler& sched, Picos at, Scheduler::Callback cb) {
    if (at == at_) return;
    disarm(sched);
    if (at == kNever) return;
    at_ = at;
    id_ = sched.schedule_at(at, wrap(std::move(cb)));
  }
  // The slot's part of a snapshot; reading re-arms it with `cb`, the callback its owner arms it with.
  void state(StateArchive& a, Scheduler& sched, Scheduler::Callback cb) {
    a.io(at_);
    a.io(id_);
    if (!a.loading()) {
      if (id_) sched.claim();
      return;
    }
    if (id_ == 0) at_ = kNever;
    else sched.restore(at_, id_, wrap(std::move(cb)));
  }
  bool armed() const { return id_ != 0; }
  void disarm(Scheduler& sched) {
    if (id_) sched.cancel(id_);
    id_ = 0;
    at_ = kNever;
  }

 private:
  Scheduler::Callback wrap(Scheduler::Callback cb) {
    return [this, cb = std::move(cb)](Picos when) {
      id_ = 0;
      at_ = kNever;
      cb(when);
    };
  }

  Scheduler::EventId id_ = 0;
  Picos at_ = kNever;
};

}  // namespace ev40
