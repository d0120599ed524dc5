// The 7-segment display latch SEGS at 0x02140000: one byte, each write logged (0 = segment lit).
// The latch decodes no address bits within its 4 KB page, so every offset is the same byte; a
// write latches the low byte of the value, a read returns the latched byte. Its power-on value is
// 0xff (display dark), and a board reset restores it. Its register table names the latch (SEGS)
// for scenarios; the accesses themselves bypass the decoder, since every offset is the latch.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "core/register_map.h"
#include "soc/soc_context.h"

namespace ev40 {

class Segments : public RegisterDevice {
 public:
  static constexpr std::uint32_t kBase = 0x02140000;
  static constexpr std::uint32_t kSize = 0x1000;
  explicit Segments(SocContext& ctx);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  std::uint8_t value() const;

 private:
  SocContext& ctx_;
};

}  // namespace ev40
