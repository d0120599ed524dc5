// A model's register map, declared once as a table, and the one decoder every model shares.
//
// Each register has a name, an offset from the block's base, a reset value and its fields (name,
// shift, width, access mode); the bits a write may change and the register's access mode are
// derived from the fields, and a model finds indices and fields by name at compile time
// (index_of, field), so nothing repeats the table's order or its layout. The decoder finds the register of a guest access, merges byte and
// halfword accesses into the 32-bit register, applies the access mode and logs guest errors by
// register name: an offset that is no register, and a write to a read-only register. A feature a
// model stores but does not model is logged separately (unimplemented()).
//
// Models keep the stored values here and add behaviour in two hooks: a read hook that may return
// a live value (a counter computed from virtual time), and a write hook called after the stored
// value changed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/device.h"
#include "core/event_log.h"
#include "core/scheduler.h"

namespace ev40 {

enum class Access : std::uint8_t {
  kReadWrite,
  kReadOnly,         // writes are guest errors and change nothing
  kWriteOnly,        // reads give 0
  kWriteOneToClear,  // a written 1 clears the bit, a 0 leaves it
  kClearOnRead,      // a read returns the value and clears the readable bits
};

// A field of a register: bits shift..shift+width-1. A field without a name is reserved bits the
// model stores as written (so that they read back as the chip's do).
struct FieldSpec {
  std::string_view name;
  std::uint8_t shift = 0, width = 1;
  Access access = Access::kReadWrite;
  constexpr std::uint32_t mask() const { return (width >= 32 ? ~0U : (1U << width) - 1) << shift; }
};

inline constexpr std::size_t kMaxFields = 32;

struct RegisterSpec {
  std::string_view name;
  std::uint32_t offset;
  std::uint32_t reset = 0;
  std::uint32_t writable = 0xffffffff;  // bits a write (or a write-1-to-clear) affects
  Access access = Access::kReadWrite;
  std::array<FieldSpec, kMaxFields> fields{};
  std::uint8_t field_count = 0;
  constexpr std::span<const FieldSpec> field_list() const { return {fields.data(), field_count}; }
};

// Not constexpr: a table fault found at compile time fails the build at the call naming it.
void register_table_fault(const char* what);

// A register declared by its fields; the bits a write changes and the register's access mode are
// derived from them. Fields may not overlap, the reset value sets no bit outside them, and the
// access modes of the written fields must agree (read-only fields may sit beside any of them).
consteval RegisterSpec reg(std::string_view name, std::uint32_t offset, std::uint32_t reset,
                           std::span<const FieldSpec> fields) {
  RegisterSpec r{name, offset, reset, 0, Access::kReadWrite};
  if (offset % 4 != 0) register_table_fault("register offset not word-aligned");
  if (fields.size() == 0) register_table_fault("register without fields");
  if (fields.size() > kMaxFields) register_table_fault("more fields than kMaxFields");
  std::uint32_t used = 0;
  bool first = true;
  Access mode = Access::kReadOnly;
  for (const FieldSpec& f : fields) {
    if (f.width == 0 || f.shift + f.width > 32) register_table_fault("field outside the register");
    if (used & f.mask()) register_table_fault("fields overlap");
    used |= f.mask();
    r.fields[r.field_count++] = f;
    if (f.access == Access::kReadOnly) continue;
    r.writable |= f.mask();
    if (!first && f.access != mode) register_table_fault("written fields with different access modes");
    mode = f.access;
    first = false;
  }
  if (reset & ~used) register_table_fault("reset value sets bits outside the fields");
  r.access = mode;
  if (r.access == Access::kClearOnRead && r.writable != used)
    register_table_fault("a clear-on-read register with read-only fields");
  return r;
}
consteval RegisterSpec reg(std::string_view name, std::uint32_t offset, std::uint32_t reset,
                           std::initializer_list<FieldSpec> fields) {
  return reg(name, offset, reset, std::span<const FieldSpec>(fields.begin(), fields.size()));
}

// The index of register `name` in `table`, found at compile time.
consteval unsigned index_of(std::span<const RegisterSpec> table, std::string_view name) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].name == name) return static_cast<unsigned>(i);
  register_table_fault("no register of that name");
  return 0;
}

// A field of a register as the model reads and writes it: the register's index and the bits.
struct Field {
  unsigned index;
  std::uint8_t shift, width;
  constexpr std::uint32_t mask() const { return (width >= 32 ? ~0U : (1U << width) - 1) << shift; }
  // The field's value in the register value `reg`.
  constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> shift; }
  // `reg` with the field set to `value` (cut to the field's width).
  constexpr std::uint32_t put(std::uint32_t reg, std::uint32_t value) const {
    return (reg & ~mask()) | ((value << shift) & mask());
  }
  // `value` in the field's place, the other bits 0.
  constexpr std::uint32_t bits(std::uint32_t value) const { return (value << shift) & mask(); }
};

// Field `name` of register `reg` in `table`, found at compile time.
consteval Field field(std::span<const RegisterSpec> table, std::string_view reg, std::string_view name) {
  const unsigned index = index_of(table, reg);
  for (const FieldSpec& f : table[index].field_list())
    if (!f.name.empty() && f.name == name) return Field{index, f.shift, f.width};
  register_table_fault("no field of that name in the register");
  return {};
}

class RegisterFile {
 public:
  // Hooks: `index` is the register's position in the table.
  using ReadHook = std::function<std::uint32_t(unsigned index, std::uint32_t stored)>;
  using WriteHook = std::function<void(unsigned index, std::uint32_t old_value, std::uint32_t new_value)>;

  RegisterFile(std::string_view block, std::uint32_t base, std::span<const RegisterSpec> specs, Scheduler& sched,
               EventLog& log)
      : block_(block), base_(base), specs_(specs), values_(specs.size()), sched_(sched), log_(log) {
    std::uint32_t last = 0;
    for (const RegisterSpec& r : specs_) last = std::max(last, r.offset / 4);
    by_word_.assign(specs_.empty() ? 0 : last + 1, kNone);
    for (std::size_t i = 0; i < specs_.size(); ++i) by_word_[specs_[i].offset / 4] = static_cast<std::uint16_t>(i);
    reset();
  }

  void on_read(ReadHook h) { read_hook_ = std::move(h); }
  void on_write(WriteHook h) { write_hook_ = std::move(h); }
  // A model whose reads return live values also says what a read would return without reading:
  // `h` computes it and changes nothing (no FIFO popped, no bit cleared).
  using PeekHook = std::function<std::uint32_t(unsigned index, std::uint32_t stored)>;
  void on_peek(PeekHook h) { peek_hook_ = std::move(h); }

  // The stored values, in a snapshot.
  void state(StateArchive& a) {
    if (a.count(values_.size(), values_.size()) != values_.size()) a.fail("a register count that differs");
    for (auto& v : values_) a.io(v);
  }

  // Every register back to its reset value (no hooks are called).
  void reset() {
    for (std::size_t i = 0; i < specs_.size(); ++i) values_[i] = specs_[i].reset;
  }

  // Guest access at `offset` from the block's base, of `size` bytes (1, 2 or 4).
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, std::uint32_t value, unsigned size);

  // The table index of the register at `offset` (any byte of it), if there is one.
  std::optional<unsigned> find(std::uint32_t offset) const;
  // The table index of the register called `name`, if there is one.
  std::optional<unsigned> find(std::string_view name) const;
  std::span<const RegisterSpec> specs() const { return specs_; }

  // What a 32-bit read of register `index` would return now, without the read's side effects
  // (for debuggers): the live value where the model has one, else the stored value; 0 for a
  // write-only register, as a read gives.
  std::uint32_t peek(unsigned index) const {
    if (specs_[index].access == Access::kWriteOnly) return 0;
    return peek_hook_ ? peek_hook_(index, values_[index]) : values_[index];
  }

  // Stored values, for the model itself (no hooks, no masks).
  std::uint32_t get(unsigned index) const { return values_[index]; }
  void set(unsigned index, std::uint32_t value) { values_[index] = value; }
  std::uint32_t get(Field f) const { return f.get(values_[f.index]); }
  void set(Field f, std::uint32_t value) { values_[f.index] = f.put(values_[f.index], value); }

  // Logs that the guest used a feature the model stores but does not model.
  void unimplemented(unsigned index, std::string_view what, bool write = true) {
    log_.unimplemented(sched_.now(), block_, specs_[index].name, base_ + specs_[index].offset, write, what);
  }
  std::string_view block() const { return block_; }
  std::uint32_t base() const { return base_; }

 private:
  std::string_view block_;
  std::uint32_t base_;
  static constexpr std::uint16_t kNone = 0xffff;
  std::span<const RegisterSpec> specs_;
  std::vector<std::uint16_t> by_word_;  // table index of the register at each word offset
  std::vector<std::uint32_t> values_;
  Scheduler& sched_;
  EventLog& log_;
  ReadHook read_hook_;
  WriteHook write_hook_;
  PeekHook peek_hook_;
};

// A model whose registers live in a RegisterFile: it owns the file and forwards guest accesses
// to it. Models with live values or side effects override read() and write() and call the file.
class RegisterDevice : public Device {
 public:
  std::string_view name() const override { return regs_.block(); }
  std::uint32_t read(std::uint32_t offset, unsigned size) override { return regs_.read(offset, size); }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override { regs_.write(offset, value, size); }
  const RegisterFile* registers() const override { return &regs_; }
  // A block whose whole state is its registers; models with more extend this.
  void state(StateArchive& a) override {
    a.section(name());
    regs_.state(a);
  }

 protected:
  RegisterDevice(std::string_view block, std::uint32_t base, std::span<const RegisterSpec> specs, Scheduler& sched,
                 EventLog& log)
      : regs_(block, base, specs, sched, log) {}

  RegisterFile regs_;
};

}  // namespace ev40
