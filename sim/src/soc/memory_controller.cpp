#include "soc/memory_controller.h"

namespace ev40 {

namespace {
enum Reg : unsigned { kBwscon = 0, kBankcon0 = 1, kBankcon6 = 7, kBankcon7 = 8, kRefresh = 9, kBanksize = 10,
                      kMrsrb6 = 11, kMrsrb7 = 12 };
// BWSCON bits 2:1 (bank 0 data width) come from the boot pins: 01, the board's 16-bit flash.
constexpr std::uint32_t kBootWidthMask = 0x6, kBootWidth = 0x2;
constexpr std::uint32_t kMemoryTypeShift = 15, kMemoryTypeSdram = 0x3;
constexpr std::uint32_t kRefreshEnable = 1U << 23;
}  // namespace

MemoryController::MemoryController(SocContext& ctx) : ctx_(ctx) { reset(); }

void MemoryController::reset() {
  regs_[kBwscon] = kBootWidth;
  for (unsigned i = kBankcon0; i < kBankcon6; ++i) regs_[i] = 0x700;
  regs_[kBankcon6] = regs_[kBankcon7] = 0x8;
  regs_[kRefresh] = 0x2c0000;
  regs_[kBanksize] = 0;
  regs_[kMrsrb6] = regs_[kMrsrb7] = 0;
  if (on_change_) on_change_();
}

bool MemoryController::sdram_ready() const {
  return ((regs_[kBankcon6] >> kMemoryTypeShift) & 0x3) == kMemoryTypeSdram && (regs_[kRefresh] & kRefreshEnable);
}

std::uint32_t MemoryController::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t index = offset / 4;
  if (index >= regs_.size()) {
    ctx_.log.unknown_register(ctx_.sched.now(), name(), kBase + offset, false);
    return 0;
  }
  return extract_sub_word(regs_[index], offset, size);
}

void MemoryController::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t index = offset / 4;
  if (index >= regs_.size()) {
    ctx_.log.unknown_register(ctx_.sched.now(), name(), kBase + offset, true);
    return;
  }
  std::uint32_t v = merge_sub_word(regs_[index], offset, value, size);
  if (index == kBwscon) v = (v & ~kBootWidthMask) | kBootWidth;
  regs_[index] = v;
  if (on_change_) on_change_();
}

SystemConfig::SystemConfig(SocContext& ctx, std::uint32_t base) : ctx_(ctx), base_(base) { reset(); }

void SystemConfig::reset() { value_ = base_ == kSyscfgBase ? 0x1 : 0x80001b1b; }

std::uint32_t SystemConfig::read(std::uint32_t offset, unsigned size) {
  if (offset >= 4) {
    ctx_.log.unknown_register(ctx_.sched.now(), name(), base_ + offset, false);
    return 0;
  }
  return extract_sub_word(value_, offset, size);
}

void SystemConfig::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset >= 4) {
    ctx_.log.unknown_register(ctx_.sched.now(), name(), base_ + offset, true);
    return;
  }
  value_ = merge_sub_word(value_, offset, value, size);
}

}  // namespace ev40
