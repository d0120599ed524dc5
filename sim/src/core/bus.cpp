/*
 * Sends each I/O access to the device whose range covers it, as an offset from that range's base.
 * Reads, writes and stable reads share one lookup over the sorted table that attach builds.
 */
#include "core/bus.h"

#include <algorithm>

#include "core/event_log.h"
#include "core/scheduler.h"

namespace ev40 {

void Bus::attach(std::uint32_t base, std::uint32_t size, Device& dev) {
  ranges_.push_back({base, size, &dev});
  // Sorting may leave last_ naming another range; find tests the bounds again, so that is
  // harmless. Ranges should not overlap, since find weighs a single candidate.
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.base < b.base; });
}

Device* Bus::find(std::uint32_t address, std::uint32_t& offset) const {
  // A polling loop reads one device over and over: look at the last one found first.
  if (last_ < ranges_.size() && address - ranges_[last_].base < ranges_[last_].size) {
    // An address below the base wraps to a large unsigned value, so the one comparison covers both
    // ends.
    offset = address - ranges_[last_].base;
    return ranges_[last_].dev;
  }
  // Finds the first range past the address, then steps back: with bases 0x1000 and 0x3000, address
  // 0x2000 lands on 0x1000, whose size decides.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](std::uint32_t a, const Range& r) { return a < r.base; });
  if (it == ranges_.begin()) return nullptr;
  --it;
  if (address - it->base >= it->size) return nullptr;
  offset = address - it->base;
  last_ = static_cast<std::size_t>(it - ranges_.begin());
  return it->dev;
}

std::uint32_t Bus::read(std::uint32_t address, unsigned size) {
  std::uint32_t offset = 0;
  if (Device* dev = find(address, offset)) return dev->read(offset, size);
  log_.guest_error(sched_.now(), "bus", "", address, false, "no device at this address");
  return 0;
}

std::optional<std::uint32_t> Bus::stable_read(std::uint32_t address, unsigned size) const {
  std::uint32_t offset = 0;
  if (const Device* dev = find(address, offset)) return dev->stable_read(offset, size);
  return std::nullopt;
}

void Bus::write(std::uint32_t address, std::uint32_t value, unsigned size) {
  std::uint32_t offset = 0;
  if (Device* dev = find(address, offset)) return dev->write(offset, value, size);
  log_.guest_error(sched_.now(), "bus", "", address, true, "no device at this address");
}

}  // namespace ev40
