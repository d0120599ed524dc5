// The 7-segment display latch SEGS at 0x02140000: one byte, each write logged (0 = segment lit).
// The latch decodes no address bits within its 4 KB page, so every offset is the same byte; a
// write latches the low byte of the value, a read returns the latched byte. Its power-on value is
// 0xff (display dark), and a board reset restores it.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "soc/soc_context.h"

namespace ev40 {

class Segments : public Device {
 public:
  static constexpr std::uint32_t kBase = 0x02140000;
  static constexpr std::uint32_t kSize = 0x1000;
  explicit Segments(SocContext& ctx) : ctx_(ctx) {}
  std::string_view name() const override { return "SEGS"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  std::uint8_t value() const { return value_; }

 private:
  SocContext& ctx_;
  std::uint8_t value_ = 0xff;
};

}  // namespace ev40
