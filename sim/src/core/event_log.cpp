#include "core/event_log.h"

#include <cstdio>

namespace ev40 {

bool EventLog::open(const std::string& path) {
  file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  return static_cast<bool>(file_);
}

std::string EventLog::json_string(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

void EventLog::emit(Picos t, std::string_view type, const std::string& fields) {
  std::string line = "{\"t\":" + std::to_string(t / kPicosPerNs) + ",\"type\":\"" + std::string(type) + "\"";
  if (!fields.empty()) line += "," + fields;
  line += "}";
  if (file_) {
    file_ << line << '\n';
    file_.flush();
  }
  for (const auto& o : observers_) o(line);
  if (keep_) lines_.push_back(std::move(line));
}

void EventLog::serial_line(Picos t, std::string_view line) { emit(t, "serial", "\"line\":" + json_string(line)); }

void EventLog::led(Picos t, std::string_view which, bool on) {
  emit(t, "led", "\"led\":" + json_string(which) + ",\"on\":" + (on ? "true" : "false"));
}

void EventLog::segments(Picos t, std::uint8_t value) { emit(t, "segments", "\"value\":" + std::to_string(value)); }

void EventLog::input(Picos t, std::string_view device, std::string_view name, bool down) {
  emit(t, "input", "\"device\":" + json_string(device) + ",\"name\":" + json_string(name) +
                       ",\"down\":" + (down ? "true" : "false"));
}

void EventLog::reset(Picos t, std::string_view cause) { emit(t, "reset", "\"cause\":" + json_string(cause)); }

void EventLog::bus_error(Picos t, std::uint32_t address, std::uint32_t pc, bool write) {
  emit(t, "bus-error", "\"address\":" + std::to_string(address) + ",\"pc\":" + std::to_string(pc) +
                           ",\"write\":" + (write ? "true" : "false"));
}

void EventLog::step(Picos t, int index, std::string_view step, bool ok) {
  emit(t, "step", "\"index\":" + std::to_string(index) + ",\"step\":" + json_string(step) +
                      ",\"ok\":" + (ok ? "true" : "false"));
}

namespace {
std::string access_fields(std::string_view block, std::string_view reg, std::uint32_t address, bool write,
                          std::string_view what) {
  std::string f = "\"block\":" + EventLog::json_string(block);
  if (!reg.empty()) f += ",\"register\":" + EventLog::json_string(reg);
  return f + ",\"address\":" + std::to_string(address) + ",\"write\":" + (write ? "true" : "false") +
         ",\"what\":" + EventLog::json_string(what);
}
}  // namespace

void EventLog::guest_error(Picos t, std::string_view block, std::string_view reg, std::uint32_t address, bool write,
                           std::string_view what) {
  emit(t, "guest-error", access_fields(block, reg, address, write, what));
}

void EventLog::unimplemented(Picos t, std::string_view block, std::string_view reg, std::uint32_t address,
                             bool write, std::string_view what) {
  emit(t, "unimplemented", access_fields(block, reg, address, write, what));
}

}  // namespace ev40
