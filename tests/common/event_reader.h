// The one reader of the event log the test fixtures share: a JSON line as the log writes it,
// parsed into its time, its type and its other fields.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ev40::events {

// One line of the event log: its time in ns, its type and its other fields (strings unescaped,
// numbers, booleans and arrays of numbers as written).
struct Event {
  std::uint64_t t = 0;
  std::string type;
  std::map<std::string, std::string> fields;

  const std::string& operator[](const std::string& key) const {
    static const std::string none;
    const auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
  }
  bool is(std::string_view ty) const { return type == ty; }
  bool is_led(std::string_view which) const { return type == "led" && (*this)["led"] == which; }
  bool on() const { return (*this)["on"] == "true"; }
  std::uint64_t number(const std::string& key) const { return std::stoull((*this)[key]); }
};

// Parses one flat JSON object as the event log writes it.
inline Event parse_event(const std::string& line) {
  Event e;
  std::size_t i = 0;
  auto fail = [&] { throw std::runtime_error("bad event-log line: " + line); };
  auto string = [&] {
    if (line[i] != '"') fail();
    std::string s;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\') {
        s += line[i];
        continue;
      }
      const char c = line.at(++i);
      switch (c) {
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': s += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16)); i += 4; break;
        default: s += c;
      }
    }
    if (i++ >= line.size()) fail();
    return s;
  };
  if (line.empty() || line[i++] != '{') fail();
  while (i < line.size() && line[i] != '}') {
    const std::string key = string();
    if (line.at(i++) != ':') fail();
    std::string value;
    if (line.at(i) == '"') {
      value = string();
    } else if (line[i] == '[') {  // an array of numbers, kept as written
      const std::size_t end = line.find(']', i);
      if (end == std::string::npos) fail();
      value = line.substr(i, end + 1 - i);
      i = end + 1;
    } else {
      while (i < line.size() && line[i] != ',' && line[i] != '}') value += line[i++];
    }
    if (key == "t") e.t = std::stoull(value);
    else if (key == "type") e.type = value;
    else e.fields[key] = value;
    if (line.at(i) == ',') ++i;
  }
  return e;
}

// The events of one type.
inline std::vector<Event> of_type(const std::vector<Event>& events, std::string_view type) {
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.is(type)) out.push_back(e);
  return out;
}

inline std::vector<Event> parse_events(const std::vector<std::string>& lines) {
  std::vector<Event> out;
  for (const auto& line : lines)
    if (!line.empty()) out.push_back(parse_event(line));
  return out;
}

// The raw lines of one type, for tests that look for a field's text.
inline std::vector<std::string> lines_of_type(const std::vector<std::string>& lines, std::string_view type) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (!line.empty() && parse_event(line).is(type)) out.push_back(line);
  return out;
}

}  // namespace ev40::events
