// A down-counter clocked by a divided processor clock, evaluated from virtual time rather than
// stepped. While counting, `count` ticks remain at `anchor`, which is a tick boundary; the value
// at any later time follows by division. Pausing and changing the tick period keep the fraction of
// the current tick already elapsed, so a counter never gains or loses time across either.
//
// The owner processes a zero crossing (zero_time() <= now) before it pauses the counter or changes
// its period; load() at the crossing time then starts the next period exactly there.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/state.h"
#include "core/time.h"

namespace ev40 {

class TickCounter {
 public:
  TickCounter() = default;
  explicit TickCounter(Picos tick) : tick_(tick ? tick : 1) {}

  bool counting() const { return counting_; }

  void state(StateArchive& a) {
    a.io(count_);
    a.io(tick_);
    a.io(anchor_);
    a.io(phase_);
    a.io(counting_);
    if (a.loading() && tick_ == 0) a.fail("a counter tick of 0");
  }
  Picos tick() const { return tick_; }

  // Count at `now`: whole ticks elapsed since the anchor are taken off, never below 0.
  std::uint32_t value(Picos now) const {
    if (!counting_ || now <= anchor_) return count_;
    const Picos ticks = (now - anchor_) / tick_;
    return ticks >= count_ ? 0 : count_ - static_cast<std::uint32_t>(ticks);
  }

  // When the count reaches 0 (kNever if not counting).
  Picos zero_time() const { return counting_ ? anchor_ + count_ * tick_ : kNever; }

  // New count whose first tick starts whole at `at`: now for a manual load, or the zero crossing
  // that reloads it so the next period follows without a gap.
  void load(Picos at, std::uint32_t count) {
    count_ = count;
    phase_ = 0;
    anchor_ = at;
  }

  // Starts counting at `now`, resuming the part of a tick that had elapsed when it was stopped.
  void start(Picos now) {
    if (counting_) return;
    anchor_ = now - std::min(phase_, now);
    counting_ = true;
  }

  // Freezes the count at `now`, remembering how far into the current tick it was.
  void stop(Picos now) {
    if (!counting_) return;
    settle(now);
    phase_ = count_ == 0 ? 0 : now - anchor_;
    counting_ = false;
  }

  // Changes the tick period at `now`; the elapsed fraction of the current tick carries over.
  void set_tick(Picos now, Picos tick) {
    if (tick == 0) tick = 1;
    if (tick == tick_) return;
    if (counting_) {
      settle(now);
      if (count_ != 0) anchor_ = now - scale(now - anchor_, tick);
    } else {
      phase_ = scale(phase_, tick);
    }
    tick_ = tick;
  }

 private:
  // Moves the anchor to the last tick boundary at or before `now`.
  void settle(Picos now) {
    if (now <= anchor_) return;
    const Picos ticks = std::min<Picos>((now - anchor_) / tick_, count_);
    count_ -= static_cast<std::uint32_t>(ticks);
    anchor_ += ticks * tick_;
  }
  Picos scale(Picos part, Picos new_tick) const {
    return static_cast<Picos>(static_cast<unsigned __int128>(part) * new_tick / tick_);
  }

  std::uint32_t count_ = 0;
  Picos tick_ = 1;
  Picos anchor_ = 0;  // while counting: the tick boundary at which count_ ticks remained
  Picos phase_ = 0;   // while stopped: picoseconds of the current tick already elapsed
  bool counting_ = false;
};

}  // namespace ev40
