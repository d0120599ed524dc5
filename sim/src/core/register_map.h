// A model's register map, declared once as a table, and the one decoder every model shares.
//
// Each register has a name, an offset from the block's base, a reset value, the bits a write may
// change and an access mode. The decoder finds the register of a guest access, merges byte and
// halfword accesses into the 32-bit register, applies the access mode and logs guest errors by
// register name: an offset that is no register, and a write to a read-only register. A feature a
// model stores but does not model is logged separately (unimplemented()).
//
// Models keep the stored values here and add behaviour in two hooks: a read hook that may return
// a live value (a counter computed from virtual time), and a write hook called after the stored
// value changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

struct RegisterSpec {
  std::string_view name;
  std::uint32_t offset;
  std::uint32_t reset = 0;
  std::uint32_t writable = 0xffffffff;  // bits a write (or a write-1-to-clear) affects
  Access access = Access::kReadWrite;
};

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

}  // namespace ev40
