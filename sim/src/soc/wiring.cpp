#include "soc/wiring.h"

#include "soc/clock_power.h"
#include "soc/interrupt_controller.h"

namespace ev40 {

void IrqLine::pulse() const {
  if (intc_) intc_->raise(source_);
}

void IrqLine::set_level(bool high) const {
  if (intc_) intc_->set_level(source_, high);
}

bool ClockGate::on() const { return gate_ < 0 || clocks_->enabled(static_cast<unsigned>(gate_)); }

Picos ClockGate::cycle_ps() const { return clocks_->cycle_ps(); }

void ClockGate::on_change(std::function<void()> fn) const { clocks_->on_change(std::move(fn)); }

}  // namespace ev40
