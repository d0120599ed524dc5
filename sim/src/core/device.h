// A memory-mapped register block. Each model keeps its state, decodes offsets from its base in
// one read and one write function, and restores the chip's documented values in reset().
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ev40 {

class RegisterFile;
class StateArchive;

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string_view name() const = 0;
  // `offset` is relative to the block's base; `size` is 1, 2 or 4 bytes.
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  // Power-on and reset-button state of the block.
  virtual void reset() = 0;
  // Writes or reads the block's whole state for a snapshot (core/state.h): its registers, its
  // pending events and whatever else decides what it does next. Reading changes nothing outside
  // the block (no line driven, no observer called): the board reads every part first.
  virtual void state(StateArchive& a) = 0;
  // The value a read would return at any time before the next scheduled event is due, for a
  // register whose value changes only with the guest's writes and at scheduled events (never with
  // the passing of time between them) and whose read has no side effect; nullopt for every other
  // register. Idle skipping may then treat a loop polling it as waiting for the next event.
  virtual std::optional<std::uint32_t> stable_read(std::uint32_t offset, unsigned size) const {
    (void)offset;
    (void)size;
    return std::nullopt;
  }
  // The block's register table, for naming registers from outside (scenarios, debuggers).
  virtual const RegisterFile* registers() const { return nullptr; }
};

// A register block and where it sits in the address space.
struct Mapping {
  Device* device;
  std::uint32_t base, size;
};

// Inserts `value` (of `size` bytes at byte `offset & 3`) into a 32-bit register image, for models
// whose registers accept byte and halfword stores (little-endian, as the board runs).
constexpr std::uint32_t merge_sub_word(std::uint32_t reg, std::uint32_t offset, std::uint32_t value,
                                       unsigned size) {
  if (size >= 4) return value;
  const unsigned shift = (offset & 3U) * 8;
  const std::uint32_t mask = (size == 1 ? 0xffU : 0xffffU) << shift;
  return (reg & ~mask) | ((value << shift) & mask);
}

constexpr std::uint32_t extract_sub_word(std::uint32_t reg, std::uint32_t offset, unsigned size) {
  if (size >= 4) return reg;
  const unsigned shift = (offset & 3U) * 8;
  return (reg >> shift) & (size == 1 ? 0xffU : 0xffffU);
}

}  // namespace ev40
