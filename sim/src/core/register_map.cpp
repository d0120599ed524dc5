/*
 * Turns a guest access into an operation on one stored 32-bit register. Both read and write first
 * look the offset up in the word index; a miss is logged and then gives 0 or changes nothing. The
 * register's access mode then decides the result, and the model's hook, if set, runs last on a
 * write but before any clearing on a read.
 */
#include "core/register_map.h"

#include "core/device.h"

namespace ev40 {

std::optional<unsigned> RegisterFile::find(std::uint32_t offset) const {
  const std::uint32_t word = offset / 4;
  // The bounds test must come first, since offsets past the last register have no entry.
  if (word >= by_word_.size() || by_word_[word] == kNone) return std::nullopt;
  return by_word_[word];
}

std::optional<unsigned> RegisterFile::find(std::string_view name) const {
  for (std::size_t i = 0; i < specs_.size(); ++i)
    if (specs_[i].name == name) return static_cast<unsigned>(i);
  return std::nullopt;
}

std::uint32_t RegisterFile::read(std::uint32_t offset, unsigned size) {
  const auto index = find(offset);
  if (!index) {
    log_.guest_error(sched_.now(), block_, "", base_ + offset, false, "no register at this address");
    return 0;
  }
  const RegisterSpec& spec = specs_[*index];
  if (spec.access == Access::kWriteOnly) return 0;
  std::uint32_t v = values_[*index];
  if (read_hook_) v = read_hook_(*index, v);
  // Clears the whole stored register even for a byte read, after the hook has seen the old value.
  if (spec.access == Access::kClearOnRead) values_[*index] = 0;
  return extract_sub_word(v, offset, size);
}

void RegisterFile::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const auto index = find(offset);
  if (!index) {
    log_.guest_error(sched_.now(), block_, "", base_ + offset, true, "no register at this address");
    return;
  }
  const RegisterSpec& spec = specs_[*index];
  const std::uint32_t old = values_[*index];
  std::uint32_t next = old;
  switch (spec.access) {
    case Access::kReadOnly:
      log_.guest_error(sched_.now(), block_, spec.name, base_ + offset, true, "write to a read-only register");
      return;
    case Access::kWriteOneToClear: {
      // Only the bytes written count: a byte store of 1s clears bits of that byte alone.
      const std::uint32_t ones = merge_sub_word(0, offset, value, size);
      // With bit 1 writable, a word write of 0x2 over 0xb leaves 0x9.
      next = old & ~(ones & spec.writable);
      break;
    }
    case Access::kReadWrite:
    case Access::kWriteOnly:
    case Access::kClearOnRead: {
      const std::uint32_t merged = merge_sub_word(old, offset, value, size);
      // With writable 0x0f, a word write of 0x3c over 0xa5 stores 0xac.
      next = (old & ~spec.writable) | (merged & spec.writable);
      break;
    }
  }
  // Stored before the hook runs, so a hook that reads or adjusts the register works on the new
  // value; it runs even if nothing changed.
  values_[*index] = next;
  if (write_hook_) write_hook_(*index, old, next);
}

}  // namespace ev40
