#include "soc/s3c44b0x.h"

namespace ev40 {

S3c44b0x::S3c44b0x(Scheduler& sched, EventLog& log, std::function<void(std::string_view cause)> request_reset,
                   LcdController::MemoryReader memory, const RtcTime& rtc_start)
    : clocks_(sched, log),
      intc_(sched, log),
      ctx_{sched, log, intc_, clocks_, std::move(request_reset)},
      lcd_(ctx_, std::move(memory)),
      rtc_(ctx_, rtc_start) {
  blocks_ = {
      {&clocks_, ClockPower::kBase, ClockPower::kSize},
      {&intc_, InterruptController::kBase, InterruptController::kSize},
      {&watchdog_, Watchdog::kBase, Watchdog::kSize},
      {&memctl_, MemoryController::kBase, MemoryController::kSize},
      {&syscfg_, SystemConfig::kSyscfgBase, 4},
      {&sbuscon_, SystemConfig::kSbusconBase, 4},
      {&timers_, PwmTimers::kBase, PwmTimers::kSize},
      {&uart0_, Uart::kUart0Base, Uart::kSize},
      {&uart1_, Uart::kUart1Base, Uart::kSize},
      {&ports_, IoPorts::kBase, IoPorts::kSize},
      {&lcd_, LcdController::kBase, LcdController::kSize},
      {&rtc_, Rtc::kBase, Rtc::kSize},
      {&iic_, Iic::kBase, Iic::kSize},
  };
}

}  // namespace ev40
