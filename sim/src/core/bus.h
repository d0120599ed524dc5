// Routes guest accesses in the memory-mapped I/O windows to the device models by address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/device.h"

namespace ev40 {

class EventLog;
class Scheduler;

class Bus {
 public:
  Bus(Scheduler& sched, EventLog& log) : sched_(sched), log_(log) {}
  void attach(std::uint32_t base, std::uint32_t size, Device& dev);
  // Finds the device at `address`; nullptr if none.
  Device* find(std::uint32_t address, std::uint32_t& offset) const;
  // Accesses from the guest (or the host) to an I/O window; unknown addresses are logged and read 0.
  std::uint32_t read(std::uint32_t address, unsigned size);
  void write(std::uint32_t address, std::uint32_t value, unsigned size);
  // The device's stable_read at `address`; nullopt where there is no device.
  std::optional<std::uint32_t> stable_read(std::uint32_t address, unsigned size) const;

 private:
  struct Range {
    std::uint32_t base, size;
    Device* dev;
  };
  Scheduler& sched_;
  EventLog& log_;
  std::vector<Range> ranges_;  // sorted by base
  mutable std::size_t last_ = 0;  // the range found last
};

}  // namespace ev40
