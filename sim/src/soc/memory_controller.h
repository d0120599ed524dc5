// Memory controller BWSCON..MRSRB7 (13 registers from 0x01c80000). Values are stored; bank 6
// becomes usable SDRAM once BANKCON6 selects synchronous DRAM (memory type field 0b11) and REFRESH
// has refresh enabled. The machine maps SDRAM only while sdram_ready().
// SystemConfig holds SYSCFG (0x01c00000, cache control) and SBUSCON (0x01c40000, bus priorities).
//
// Reset values are the chip's (BWSCON 0 with the bank-0 width field reading 01, the 16-bit boot
// flash; BANKCON0..5 0x700; BANKSIZE 0; MRSRB6/7 0) except in two fields, so that a program using
// SDRAM before setting the controller up is caught: BANKCON6/7 reset to 0x8 (memory type ROM/SRAM
// instead of SDRAM) and REFRESH to 0x2c0000 (refresh off). SYSCFG resets to 0x1 and SBUSCON to
// 0x80001b1b, as the chip. Nothing else (timings, cache, bus arbitration) is modelled: enabling
// the cache in SYSCFG is logged as unimplemented. Offsets without a register are guest errors;
// the boot-pin field of BWSCON is read-only.
#pragma once

#include <cstdint>
#include <functional>

#include "core/device.h"
#include "core/register_map.h"
#include "soc/soc_context.h"

namespace ev40 {

class MemoryController : public RegisterDevice {
 public:
  static constexpr std::uint32_t kBase = 0x01c80000;
  static constexpr std::uint32_t kSize = 0x34;
  explicit MemoryController(SocContext& ctx);
  void reset() override;

  bool sdram_ready() const;
  // Called whenever sdram_ready() may have changed.
  void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }

 private:
  std::function<void()> on_change_;
};

class SystemConfig : public RegisterDevice {
 public:
  // Two one-register blocks; the machine maps this device at both addresses.
  static constexpr std::uint32_t kSyscfgBase = 0x01c00000;
  static constexpr std::uint32_t kSbusconBase = 0x01c40000;
  SystemConfig(SocContext& ctx, std::uint32_t base);
  void reset() override;

 private:
  std::uint32_t base_;
};

}  // namespace ev40
