#include "core/cpu.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/errors.h"
#include "core/event_log.h"
#include "core/scheduler.h"

namespace ev40 {

namespace {

// Unicorn's numbers for the exceptions it reports through the interrupt hook.
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4, kExcpBkpt = 7;

constexpr std::uint32_t kVecUndef = 0x04, kVecSwi = 0x08, kVecPabort = 0x0c, kVecDabort = 0x10;

bool condition_passes(std::uint32_t insn, std::uint32_t cpsr) {
  const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  switch (insn >> 28) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xa: return n == v;
    case 0xb: return n != v;
    case 0xc: return !z && n == v;
    case 0xd: return z || n != v;
    case 0xe: return true;
    default: return false;
  }
}

std::uint32_t shifted_register(std::uint32_t rm, std::uint32_t type, std::uint32_t amount, bool carry) {
  switch (type) {
    case 0: return rm << amount;
    case 1: return amount ? rm >> amount : 0;
    case 2: return amount ? static_cast<std::uint32_t>(static_cast<std::int32_t>(rm) >> amount)
                          : static_cast<std::uint32_t>(static_cast<std::int32_t>(rm) >> 31);
    default:
      return amount ? (rm >> amount | rm << (32 - amount)) : (static_cast<std::uint32_t>(carry) << 31 | rm >> 1);
  }
}

}  // namespace

Cpu::Cpu(Scheduler& sched, EventLog& log, unsigned cpi, UnmappedHandler on_unmapped)
    : sched_(sched), log_(log), on_unmapped_(std::move(on_unmapped)), cpi_(cpi ? cpi : 1) {
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) != UC_ERR_OK) throw EmulationFault("cannot open the Unicorn ARM engine");
  if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T) != UC_ERR_OK) throw EmulationFault("Unicorn has no TI925T model");
  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::on_block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::on_interrupt), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&Cpu::on_bad_access), this, 1, 0);
  deadline_ = sched_.deadline_ptr();
}

Cpu::~Cpu() {
  if (uc_) uc_close(uc_);
}

std::uint32_t Cpu::reg(int uc_reg) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_reg, &v);
  return v;
}

void Cpu::set_reg(int uc_reg, std::uint32_t value) { uc_reg_write(uc_, uc_reg, &value); }

std::uint32_t Cpu::banked_sp(Mode mode) {
  const std::uint32_t saved = cpsr();
  set_reg(UC_ARM_REG_CPSR, (saved & ~0x1fU) | mode);
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  set_reg(UC_ARM_REG_CPSR, saved);
  return sp;
}

void Cpu::set_banked_sp(Mode mode, std::uint32_t value) {
  const std::uint32_t saved = cpsr();
  set_reg(UC_ARM_REG_CPSR, (saved & ~0x1fU) | mode);
  set_reg(UC_ARM_REG_SP, value);
  set_reg(UC_ARM_REG_CPSR, saved);
}

void Cpu::reset() {
  set_reg(UC_ARM_REG_CPSR, kSvc | kIBit | kFBit);
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_LR, 0);
  set_reg(UC_ARM_REG_PC, 0);
}

// Unicorn 2.0's full flush (uc_ctl_flush_tlb) clears its whole 1 GB code buffer, which costs a
// third of a second and makes all of it resident; removing the translations of the rewritten
// range costs next to nothing.
void Cpu::flush_translations(std::uint32_t begin, std::uint32_t end) {
  if (begin >= end) return;
  idle_skip_.forget(begin, end);
  if (!translated_) return;
  uc_ctl_remove_cache(uc_, begin, end);
}

// Only the block hook stops the engine: a stop from inside a memory access makes Unicorn resume
// at the start of the block, running its first instructions twice.
void Cpu::request_stop() { stop_requested_ = true; }

std::optional<std::uint32_t> Cpu::access_pc(std::uint32_t address) const {
  if (!running_) return std::nullopt;
  return locate_faulting_access(address);
}

void Cpu::enter_exception(Mode mode, std::uint32_t vector, std::uint32_t lr, bool mask_fiq, std::string_view kind,
                          std::uint32_t from) {
  std::optional<std::uint32_t> insn;
  if (mode == kUnd) {
    std::uint32_t word = 0;
    if (uc_mem_read(uc_, from, &word, 4) == UC_ERR_OK) insn = word;
  }
  log_.exception(sched_.now(), kind, vector, from, lr, insn);
  const std::uint32_t old = cpsr();
  const std::uint32_t next = (old & ~0x3fU) | mode | kIBit | (mask_fiq ? kFBit : 0U);
  set_reg(UC_ARM_REG_CPSR, next);
  set_reg(UC_ARM_REG_SPSR, old);
  set_reg(UC_ARM_REG_LR, lr);
  set_reg(UC_ARM_REG_PC, vector);
}

void Cpu::on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self) {
  auto* c = static_cast<Cpu*>(self);
  Scheduler& s = c->sched_;
  const Picos now = s.now();
  if (now >= c->limit_ || now >= *c->deadline_ || c->stop_requested_ ||
      (c->break_at_ != 0 && address == c->break_at_) || (c->waiting_ != 0 && (~c->cpsr() & c->waiting_) != 0)) {
    // Stopping here keeps the block from executing: it runs, and is counted, on the next start.
    uc_emu_stop(uc);
    return;
  }
  if (address <= c->block_addr_ && c->idle_skip_on_) {
    if (address != c->loop_head_) {
      c->loop_head_ = static_cast<std::uint32_t>(address);
    } else if (c->idle_skip_.worth_trying(c->loop_head_, c->runs_) &&
               c->skip_idle_loop(static_cast<std::uint32_t>(address), size)) {
      uc_emu_stop(uc);
      return;
    }
  }
  c->translated_ = true;
  c->block_addr_ = static_cast<std::uint32_t>(address);
  c->block_size_ = size;
  const std::uint32_t n = size >> 2;
  c->insns_ += n;
  s.advance_by(n * c->insn_ps_);
}

namespace {

constexpr int kLoopRegs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                               UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                               UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};

}  // namespace

bool Cpu::skip_idle_loop(std::uint32_t head, std::uint32_t block_size) {
  LoopState st;
  st.cpsr = cpsr();
  if ((st.cpsr & kTBit) || !loop_memory_) return false;
  for (int i = 0; i < 15; ++i) st.r[i] = reg(kLoopRegs[i]);
  Scheduler& s = sched_;
  const LoopTiming t{s.now(), std::min(limit_, *deadline_), insn_ps_, block_size};
  const auto skip = idle_skip_.plan(head, st, t, *loop_memory_, runs_);
  if (!skip || (break_at_ != 0 && break_at_ >= skip->low && break_at_ <= skip->high)) return false;

  for (int i = 0; i < 15; ++i)
    if (skip->state.r[i] != st.r[i]) set_reg(kLoopRegs[i], skip->state.r[i]);
  if ((skip->state.cpsr ^ st.cpsr) & 0xf0000000) set_reg(UC_ARM_REG_APSR_NZCV, skip->state.cpsr & 0xf0000000);
  for (const LoopStore& w : skip->stores) uc_mem_write(uc_, w.address, &w.value, w.size);
  idle_skip_.applied(*skip);
  insns_ += skip->iterations * skip->instructions;
  s.advance_by(skip->iterations * skip->instructions * insn_ps_);
  return s.now() >= limit_ || s.now() >= *deadline_;
}

void Cpu::on_interrupt(uc_engine* uc, std::uint32_t intno, void* self) {
  auto* c = static_cast<Cpu*>(self);
  c->pending_intno_ = static_cast<int>(intno);
  uc_emu_stop(uc);
}

bool Cpu::on_bad_access(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* self) {
  auto* c = static_cast<Cpu*>(self);
  const auto addr = static_cast<std::uint32_t>(address);
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  // Memory the board maps on first use (SDRAM once the memory controller is set up for it).
  if ((type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_FETCH_UNMAPPED) &&
      c->on_unmapped_ && c->on_unmapped_(addr))
    return true;
  c->bad_access_ = true;
  c->bad_write_ = write;
  c->bad_fetch_ = fetch;
  c->bad_address_ = addr;
  return false;
}

// Unicorn reports a faulting data access with the PC of its block's start. The faulting
// instruction is the first load or store of the block whose address, computed from the registers
// as they are now (everything before it has executed), covers the bad address.
std::uint32_t Cpu::locate_faulting_access(std::uint32_t address) const {
  std::array<std::uint32_t, 16> r{};
  for (int i = 0; i <= 12; ++i) r[i] = reg(UC_ARM_REG_R0 + i);
  r[13] = reg(UC_ARM_REG_SP);
  r[14] = reg(UC_ARM_REG_LR);
  const std::uint32_t psr = cpsr();
  const bool carry = psr >> 29 & 1;
  for (std::uint32_t pc = block_addr_; pc < block_addr_ + block_size_; pc += 4) {
    std::uint32_t insn = 0;
    if (uc_mem_read(uc_, pc, &insn, 4) != UC_ERR_OK) break;
    if (!condition_passes(insn, psr)) continue;
    r[15] = pc + 8;
    const std::uint32_t rn = r[insn >> 16 & 0xf];
    const bool p = insn >> 24 & 1, u = insn >> 23 & 1;
    std::uint32_t lo = 0, len = 0;
    if ((insn & 0x0c000000) == 0x04000000) {  // LDR/STR/LDRB/STRB
      std::uint32_t off = insn & 0xfff;
      if (insn >> 25 & 1) off = shifted_register(r[insn & 0xf], insn >> 5 & 3, insn >> 7 & 0x1f, carry);
      lo = p ? (u ? rn + off : rn - off) : rn;
      len = (insn >> 22 & 1) ? 1 : 4;
    } else if ((insn & 0x0fb00ff0) == 0x01000090) {  // SWP/SWPB
      lo = rn;
      len = (insn >> 22 & 1) ? 1 : 4;
    } else if ((insn & 0x0e000090) == 0x00000090 && (insn & 0x60) != 0) {  // LDRH/STRH/LDRSB/LDRSH
      const std::uint32_t off = (insn >> 22 & 1) ? ((insn >> 4 & 0xf0) | (insn & 0xf)) : r[insn & 0xf];
      lo = p ? (u ? rn + off : rn - off) : rn;
      len = (insn & 0x20) ? 2 : 1;
    } else if ((insn & 0x0e000000) == 0x08000000) {  // LDM/STM
      const std::uint32_t n = static_cast<std::uint32_t>(__builtin_popcount(insn & 0xffff));
      lo = u ? (p ? rn + 4 : rn) : (p ? rn - 4 * n : rn - 4 * n + 4);
      len = 4 * n;
    } else {
      continue;
    }
    if (address - lo < len) return pc;
  }
  return block_addr_;
}

Cpu::Exit Cpu::run(Picos limit) {
  limit_ = limit;
  ++runs_;
  loop_head_ = 0;
  stop_requested_ = false;
  pending_intno_ = -1;
  bad_access_ = false;
  running_ = true;
  const uc_err err = uc_emu_start(uc_, pc(), 0xffffffffULL, 0, 0);
  running_ = false;

  if (bad_access_) {
    if (bad_fetch_) {
      log_.bus_error(sched_.now(), bad_address_, bad_address_, false);
      enter_exception(kAbt, kVecPabort, bad_address_ + 4, false, "prefetch-abort", bad_address_);
    } else {
      const std::uint32_t at = locate_faulting_access(bad_address_);
      log_.bus_error(sched_.now(), bad_address_, at, bad_write_);
      enter_exception(kAbt, kVecDabort, at + 8, false, "data-abort", at);
    }
    return Exit::kException;
  }
  if (err == UC_ERR_INSN_INVALID || pending_intno_ == static_cast<int>(kExcpUdef) ||
      pending_intno_ == static_cast<int>(kExcpBkpt)) {
    enter_exception(kUnd, kVecUndef, pc() + 4, false, "undefined", pc());
    return Exit::kException;
  }
  if (pending_intno_ == static_cast<int>(kExcpSwi)) {
    enter_exception(kSvc, kVecSwi, pc(), false, "swi", pc() - 4);
    return Exit::kException;
  }
  if (pending_intno_ == static_cast<int>(kExcpPrefetchAbort)) {
    enter_exception(kAbt, kVecPabort, pc() + 4, false, "prefetch-abort", pc());
    return Exit::kException;
  }
  if (pending_intno_ == static_cast<int>(kExcpDataAbort)) {
    enter_exception(kAbt, kVecDabort, pc() + 8, false, "data-abort", pc());
    return Exit::kException;
  }
  if (pending_intno_ >= 0) {
    fault_ = "unexpected exception " + std::to_string(pending_intno_) + " from the engine";
    return Exit::kFault;
  }
  if (err != UC_ERR_OK) {
    fault_ = std::string("engine error: ") + uc_strerror(err);
    return Exit::kFault;
  }
  return stop_requested_ ? Exit::kStopped : Exit::kLimit;
}

std::string Cpu::describe_registers() const {
  std::string out;
  char buf[64];
  for (int i = 0; i <= 12; ++i) {
    std::snprintf(buf, sizeof buf, "r%-2d=%08x%s", i, reg(UC_ARM_REG_R0 + i), i % 4 == 3 ? "\n" : "  ");
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "  sp=%08x  lr=%08x  pc=%08x\n", reg(UC_ARM_REG_SP), reg(UC_ARM_REG_LR), pc());
  out += buf;
  std::snprintf(buf, sizeof buf, "cpsr=%08x spsr=%08x", cpsr(), reg(UC_ARM_REG_SPSR));
  out += buf;
  return out;
}

}  // namespace ev40
