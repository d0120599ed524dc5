/*
 * Wires the chip together: wires_of turns a table entry into interrupt-line and clock-gate handles
 * for a model, and the constructor then lists each block's model, base and size in table order.
 * The clock and interrupt models must exist before the others, because the handles are made from
 * them; the member order in the class sees to that.
 */
#include "soc/s3c44b0x.h"

#include <stdexcept>
#include <string>

namespace ev40 {

Wires wires_of(const ChipBlock& block, InterruptController& intc, ClockPower& clocks) {
  Wires w{{}, ClockGate(clocks, block.gate)};
  // A slot of -1 keeps its default IrqLine, as all of the "lcd" entry's slots do.
  for (unsigned i = 0; i < Wires::kMaxLines; ++i)
    if (block.lines[i] >= 0) w.lines[i] = IrqLine(intc, static_cast<unsigned>(block.lines[i]));
  return w;
}

S3c44b0x::S3c44b0x(Scheduler& sched, EventLog& log, std::function<void(std::string_view cause)> request_reset,
                   LcdController::MemoryReader memory, const RtcTime& rtc_start)
    : clocks_(sched, log),
      intc_(sched, log),
      ctx_{sched, log, std::move(request_reset)},
      lcd_(ctx_, wires_of(chip_block("lcd"), intc_, clocks_), std::move(memory)),
      rtc_(ctx_, wires_of(chip_block("RTC"), intc_, clocks_), rtc_start) {
  Device* const models[] = {&clocks_, &intc_,  &watchdog_, &memctl_, &syscfg_, &sbuscon_, &timers_,
                                  &uart0_,  &uart1_, &ports_,    &lcd_,    &rtc_,    &iic_};
  // Each table entry is attached to the model of its name; the table and the models agree.
  for (const ChipBlock& b : kChipBlocks) {
    Device* model = nullptr;
    for (Device* m : models)
      if (m->name() == b.name) model = m;
    if (!model) throw std::logic_error("no model for chip block " + std::string(b.name));
    blocks_.push_back({model, b.base, b.size});
  }
}

}  // namespace ev40
