// The wires a model is handed: its interrupt request lines and its clock. A model asks through
// them and never reaches the interrupt controller or the clock generator as a whole; which line
// and which CLKCON gate a block has is the chip's table (s3c44b0x.h), not the model's choice.
#pragma once

#include <array>
#include <functional>

#include "core/time.h"

namespace ev40 {

class InterruptController;
class ClockPower;

// One interrupt source of the controller. An unconnected line (default) does nothing.
class IrqLine {
 public:
  IrqLine() = default;
  IrqLine(InterruptController& intc, unsigned source) : intc_(&intc), source_(source) {}
  // A pulse: the source's INTPND bit latches (once, however long the cause lasts).
  void pulse() const;
  // A level: rising latches INTPND, and an acknowledge while it holds latches it again.
  void set_level(bool high) const;

 private:
  InterruptController* intc_ = nullptr;
  unsigned source_ = 0;
};

// The processor clock as a block sees it, through its CLKCON gate (or none).
class ClockGate {
 public:
  static constexpr int kUngated = -1;
  ClockGate(ClockPower& clocks, int gate) : clocks_(&clocks), gate_(gate) {}
  // Whether the block is clocked now (always, for an ungated block).
  bool on() const;
  // One processor clock.
  Picos cycle_ps() const;
  // Called after any change of the processor clock or of the CLKCON gates.
  void on_change(std::function<void()> fn) const;

 private:
  ClockPower* clocks_;
  int gate_;
};

// What the chip hands a block: its lines, in the order its table entry lists them, and its gate.
struct Wires {
  static constexpr unsigned kMaxLines = 6;
  std::array<IrqLine, kMaxLines> lines{};
  ClockGate clock;
};

}  // namespace ev40
