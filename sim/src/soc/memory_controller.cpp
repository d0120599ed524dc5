#include "soc/memory_controller.h"

namespace ev40 {

namespace {
// The timing fields are stored, not modelled: each register's are declared as one field but for
// those the model reads (the memory type of bank 6, the refresh enable).
constexpr FieldSpec kBankcon[] = {{"TIMING", 0, 15}, {"MT", 15, 2}, {"", 17, 15}};
constexpr RegisterSpec kRegisters[] = {
    // Bits 2:1 (bank 0 data width) come from the boot pins: 01, the board's 16-bit flash.
    reg("BWSCON", 0x00, 0x2, {{"ENDIAN", 0}, {"DW0", 1, 2, Access::kReadOnly}, {"BANKS", 3, 29}}),
    reg("BANKCON0", 0x04, 0x700, kBankcon),
    reg("BANKCON1", 0x08, 0x700, kBankcon),
    reg("BANKCON2", 0x0c, 0x700, kBankcon),
    reg("BANKCON3", 0x10, 0x700, kBankcon),
    reg("BANKCON4", 0x14, 0x700, kBankcon),
    reg("BANKCON5", 0x18, 0x700, kBankcon),
    reg("BANKCON6", 0x1c, 0x8, kBankcon),  // ROM/SRAM until programmed (the chip: SDRAM)
    reg("BANKCON7", 0x20, 0x8, kBankcon),
    reg("REFRESH", 0x24, 0x2c0000, {{"COUNTER", 0, 23}, {"REFEN", 23}, {"", 24, 8}}),  // refresh off (the chip: on)
    reg("BANKSIZE", 0x28, 0, {{"BANKSIZE", 0, 32}}),
    reg("MRSRB6", 0x2c, 0, {{"MRSR", 0, 32}}),
    reg("MRSRB7", 0x30, 0, {{"MRSR", 0, 32}}),
};
constexpr RegisterSpec kSyscfg[] = {reg("SYSCFG", 0x0, 0x1, {{"SE", 0}, {"CM", 1, 2}, {"", 3, 29}})};
constexpr RegisterSpec kSbuscon[] = {reg("SBUSCON", 0x0, 0x80001b1b, {{"SBUSCON", 0, 32}})};
constexpr Field kCacheMode = field(kSyscfg, "SYSCFG", "CM");  // 0 = SRAM, else cache
constexpr Field kBank6Type = field(kRegisters, "BANKCON6", "MT");
constexpr Field kRefreshEnable = field(kRegisters, "REFRESH", "REFEN");
constexpr std::uint32_t kMemoryTypeSdram = 0x3;
}  // namespace

MemoryController::MemoryController(SocContext& ctx)
    : RegisterDevice("memory controller", kBase, kRegisters, ctx.sched, ctx.log) {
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
  return regs_.get(kBank6Type) == kMemoryTypeSdram && regs_.get(kRefreshEnable);
}

SystemConfig::SystemConfig(SocContext& ctx, std::uint32_t base)
    : RegisterDevice(base == kSyscfgBase ? "SYSCFG" : "SBUSCON", base, base == kSyscfgBase ? kSyscfg : kSbuscon,
                     ctx.sched, ctx.log),
      base_(base) {
  regs_.on_write([this](unsigned index, std::uint32_t old_value, std::uint32_t new_value) {
    if (base_ == kSyscfgBase && kCacheMode.get(new_value) && kCacheMode.get(old_value ^ new_value))
      regs_.unimplemented(index, "cache");
  });
  reset();
}

void SystemConfig::reset() { regs_.reset(); }

}  // namespace ev40
