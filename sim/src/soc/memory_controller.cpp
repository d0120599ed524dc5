#include "soc/memory_controller.h"

namespace ev40 {

namespace {
enum Reg : unsigned { kBwscon = 0, kBankcon6 = 7, kRefresh = 9 };
// BWSCON bits 2:1 (bank 0 data width) come from the boot pins: 01, the board's 16-bit flash.
constexpr RegisterSpec kRegisters[] = {
    {"BWSCON", 0x00, 0x2, ~0x6U},
    {"BANKCON0", 0x04, 0x700},
    {"BANKCON1", 0x08, 0x700},
    {"BANKCON2", 0x0c, 0x700},
    {"BANKCON3", 0x10, 0x700},
    {"BANKCON4", 0x14, 0x700},
    {"BANKCON5", 0x18, 0x700},
    {"BANKCON6", 0x1c, 0x8},       // ROM/SRAM until programmed (the chip: SDRAM)
    {"BANKCON7", 0x20, 0x8},
    {"REFRESH", 0x24, 0x2c0000},   // refresh off (the chip: on)
    {"BANKSIZE", 0x28, 0},
    {"MRSRB6", 0x2c, 0},
    {"MRSRB7", 0x30, 0},
};
constexpr RegisterSpec kSyscfg[] = {{"SYSCFG", 0x0, 0x1}};
constexpr RegisterSpec kSbuscon[] = {{"SBUSCON", 0x0, 0x80001b1b}};
constexpr std::uint32_t kCacheModeMask = 0x6;  // SYSCFG bits 2:1: 0 = SRAM, else cache
constexpr std::uint32_t kMemoryTypeShift = 15, kMemoryTypeSdram = 0x3;
constexpr std::uint32_t kRefreshEnable = 1U << 23;
}  // namespace

MemoryController::MemoryController(SocContext& ctx) : regs_("memory controller", kBase, kRegisters, ctx.sched, ctx.log) {
  regs_.on_write([this](unsigned, std::uint32_t, std::uint32_t) {
    if (on_change_) on_change_();
  });
  reset();
}

void MemoryController::reset() {
  regs_.reset();
  if (on_change_) on_change_();
}

bool MemoryController::sdram_ready() const {
  return ((regs_.get(kBankcon6) >> kMemoryTypeShift) & 0x3) == kMemoryTypeSdram &&
         (regs_.get(kRefresh) & kRefreshEnable);
}

std::uint32_t MemoryController::read(std::uint32_t offset, unsigned size) { return regs_.read(offset, size); }

void MemoryController::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  regs_.write(offset, value, size);
}

SystemConfig::SystemConfig(SocContext& ctx, std::uint32_t base)
    : base_(base),
      regs_(base == kSyscfgBase ? "SYSCFG" : "SBUSCON", base, base == kSyscfgBase ? kSyscfg : kSbuscon, ctx.sched,
            ctx.log) {
  regs_.on_write([this](unsigned index, std::uint32_t old_value, std::uint32_t new_value) {
    if (base_ == kSyscfgBase && (new_value & kCacheModeMask) && ((old_value ^ new_value) & kCacheModeMask))
      regs_.unimplemented(index, "cache");
  });
  reset();
}

void SystemConfig::reset() { regs_.reset(); }

std::uint32_t SystemConfig::read(std::uint32_t offset, unsigned size) { return regs_.read(offset, size); }

void SystemConfig::write(std::uint32_t offset, std::uint32_t value, unsigned size) { regs_.write(offset, value, size); }

}  // namespace ev40
