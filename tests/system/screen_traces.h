// Console lines of the menu screens, picked out of a run's console in order.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The console lines that begin with `prefix`, in order. A trace that another one continues on
// the same line (the EEPROM read's has no line end) counts from where the prefix starts.
inline std::vector<std::string> lines_with(const std::string& console, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(prefix);
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

}  // namespace kivo
