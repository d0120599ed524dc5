// The S3C44B0X: its on-chip blocks, the context they share, and the list of where each sits in
// the special-register window. The board attaches the list to its bus and resets it in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/device.h"
#include "soc/clock_power.h"
#include "soc/interrupt_controller.h"
#include "soc/iic.h"
#include "soc/io_ports.h"
#include "soc/lcd_controller.h"
#include "soc/memory_controller.h"
#include "soc/pwm_timers.h"
#include "soc/rtc.h"
#include "soc/soc_context.h"
#include "soc/uart.h"
#include "soc/watchdog.h"

namespace ev40 {

class S3c44b0x {
 public:
  // The special-register window of the chip.
  static constexpr std::uint32_t kRegsBase = 0x01c00000, kRegsSize = 0x00400000;

  // `request_reset` is the chip's reset output (the watchdog drives it); `memory` is the board's
  // memory as the LCD controller's DMA reads it.
  S3c44b0x(Scheduler& sched, EventLog& log, std::function<void(std::string_view cause)> request_reset,
           LcdController::MemoryReader memory, const RtcTime& rtc_start);
  S3c44b0x(const S3c44b0x&) = delete;
  S3c44b0x& operator=(const S3c44b0x&) = delete;

  SocContext& context() { return ctx_; }
  // Every block with its base and size, in reset order (the clock generator first).
  const std::vector<Mapping>& blocks() const { return blocks_; }

  ClockPower& clocks() { return clocks_; }
  InterruptController& intc() { return intc_; }
  const InterruptController& intc() const { return intc_; }
  Watchdog& watchdog() { return watchdog_; }
  MemoryController& memctl() { return memctl_; }
  const MemoryController& memctl() const { return memctl_; }
  PwmTimers& timers() { return timers_; }
  Uart& uart0() { return uart0_; }
  Uart& uart1() { return uart1_; }
  IoPorts& ports() { return ports_; }
  LcdController& lcd() { return lcd_; }
  Rtc& rtc() { return rtc_; }
  Iic& iic() { return iic_; }

 private:
  ClockPower clocks_;
  InterruptController intc_;
  SocContext ctx_;
  Watchdog watchdog_{ctx_};
  MemoryController memctl_{ctx_};
  SystemConfig syscfg_{ctx_, SystemConfig::kSyscfgBase};
  SystemConfig sbuscon_{ctx_, SystemConfig::kSbusconBase};
  PwmTimers timers_{ctx_};
  Uart uart0_{ctx_, 0};
  Uart uart1_{ctx_, 1};
  IoPorts ports_{ctx_};
  LcdController lcd_;
  Rtc rtc_;
  Iic iic_{ctx_};
  std::vector<Mapping> blocks_;
};

}  // namespace ev40
