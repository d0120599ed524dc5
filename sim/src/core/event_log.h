// The machine's event log: everything observable on the bench (console lines, LEDs, 7-segment
// writes, inputs, resets, bus errors) plus the scenario steps, as JSON lines stamped with the
// virtual time in integer nanoseconds. Observers (the scenario runner, tests) subscribe to it.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace ev40 {

class EventLog {
 public:
  using Observer = std::function<void(const std::string& json_line)>;

  // Writes every following line to `path`; returns false if it cannot be opened.
  bool open(const std::string& path);
  // Keeps every line in memory too (tests, determinism checks).
  void keep_in_memory(bool on) { keep_ = on; }
  const std::vector<std::string>& lines() const { return lines_; }
  void subscribe(Observer o) { observers_.push_back(std::move(o)); }

  void serial_line(Picos t, std::string_view line);
  void led(Picos t, std::string_view which, bool on);
  void segments(Picos t, std::uint8_t value);
  void input(Picos t, std::string_view device, std::string_view name, bool down);
  void reset(Picos t, std::string_view cause);
  void bus_error(Picos t, std::uint32_t address, std::uint32_t pc, bool write);
  void step(Picos t, int index, std::string_view step, bool ok);
  // A guest access the chip would not honour: an unknown offset, a write to a read-only register,
  // a misplaced buffer. `reg` is empty when no register is at the address.
  void guest_error(Picos t, std::string_view block, std::string_view reg, std::uint32_t address, bool write,
                   std::string_view what);
  // The guest used a feature the model stores but does not model.
  void unimplemented(Picos t, std::string_view block, std::string_view reg, std::uint32_t address, bool write,
                     std::string_view what);
  // A record of any other type, with its fields already as JSON ("\"a\":1,\"b\":true").
  void record(Picos t, std::string_view type, const std::string& fields) { emit(t, type, fields); }

  static std::string json_string(std::string_view s);

 private:
  void emit(Picos t, std::string_view type, const std::string& fields);

  std::ofstream file_;
  bool keep_ = false;
  std::vector<std::string> lines_;
  std::vector<Observer> observers_;
};

}  // namespace ev40
