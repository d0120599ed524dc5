// Reads back a one-bit-wire VCD trace as the emulator writes it: for each signal name, its level
// at the start and every change after, in nanoseconds (timescales of whole nanoseconds). Anything
// it does not understand fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/run_program.h"

namespace ev40::vcd {

struct Edge {
  std::uint64_t ns;
  bool level;
};

struct Trace {
  std::string timescale;
  std::map<std::string, std::vector<Edge>> signals;  // the first entry is the initial level
  std::uint64_t end_ns = 0;                           // the last timestamp

  const std::vector<Edge>& operator[](const std::string& name) const {
    const auto it = signals.find(name);
    if (it == signals.end()) throw std::runtime_error("no signal " + name + " in the trace");
    return it->second;
  }
  // Times of the changes of `name` to `level`.
  std::vector<std::uint64_t> edges(const std::string& name, bool level) const {
    std::vector<std::uint64_t> out;
    const auto& e = (*this)[name];
    for (std::size_t i = 1; i < e.size(); ++i)
      if (e[i].level == level) out.push_back(e[i].ns);
    return out;
  }
};

inline Trace read_trace(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  Trace t;
  auto fail = [&](const std::string& why) { throw std::runtime_error(path + ": " + why); };
  std::map<std::string, std::string> names;  // identifier -> name
  std::string token;
  std::uint64_t now = 0, unit_ns = 0;
  bool header = true, any_time = false;
  while (in >> token) {
    if (header) {
      if (token == "$timescale") {
        in >> t.timescale >> token;
        const std::size_t digits = t.timescale.find_first_not_of("0123456789");
        const std::string unit = digits == std::string::npos ? "" : t.timescale.substr(digits);
        const std::uint64_t n = digits ? std::stoull(t.timescale.substr(0, digits)) : 0;
        unit_ns = unit == "ns" ? n : unit == "us" ? n * 1000 : unit == "ms" ? n * 1000000 : 0;
        if (unit_ns == 0) fail("timescale " + t.timescale + " is not whole nanoseconds");
      } else if (token == "$var") {
        std::string type, width, id, name, end;
        in >> type >> width >> id >> name >> end;
        if (type != "wire" || width != "1" || end != "$end") fail("unexpected $var " + name);
        names[id] = name;
        t.signals[name];
      } else if (token == "$enddefinitions") {
        in >> token;
        header = false;
      }
      continue;
    }
    if (token == "$dumpvars" || token == "$end") continue;
    if (token[0] == '#') {
      const std::uint64_t next = std::stoull(token.substr(1)) * unit_ns;
      if (any_time && next <= now) fail("time " + token + " does not advance");
      now = next;
      any_time = true;
      t.end_ns = now;
      continue;
    }
    if ((token[0] != '0' && token[0] != '1') || token.size() < 2) fail("unexpected '" + token + "'");
    const auto it = names.find(token.substr(1));
    if (it == names.end()) fail("unknown identifier in '" + token + "'");
    auto& edges = t.signals[it->second];
    const bool level = token[0] == '1';
    if (!edges.empty() && edges.back().level == level) fail("a change to the same level at #" + std::to_string(now));
    edges.push_back({now, level});
  }
  if (header) fail("no $enddefinitions");
  return t;
}

// sigrok-cli's I2C decoder on the IIC lines of the trace `file`: one annotation a line ("Start",
// "Address write: 50", "ACK", ...), with the decoder's prefix taken off; empty when it fails.
inline std::vector<std::string> decode_i2c(const std::string& file, std::string* errors = nullptr) {
  const auto r = test::run_program({"sigrok-cli", "-i", file, "-I", "vcd", "-P", "i2c:scl=iic_scl:sda=iic_sda", "-A",
                                    "i2c=start:repeat-start:stop:ack:nack:address-write:data-write"});
  if (errors) *errors = r.err;
  std::vector<std::string> got;
  if (r.status != 0) return got;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) got.push_back(l.substr(l.find(": ") + 2));
  return got;
}

// What sigrok-cli's I2C decoder reads of a date save to the AT24C04: one byte write a field, the
// seven fields at word addresses 0-6, each address and byte acknowledged.
inline std::vector<std::string> i2c_date_save(const unsigned (&date)[7]) {
  std::vector<std::string> out;
  char b[32];
  for (unsigned i = 0; i < 7; ++i) {
    out.insert(out.end(), {"Start", "Write", "Address write: 50", "ACK"});
    std::snprintf(b, sizeof b, "Data write: %02X", i);
    out.insert(out.end(), {b, "ACK"});
    std::snprintf(b, sizeof b, "Data write: %02X", date[i]);
    out.insert(out.end(), {b, "ACK", "Stop"});
  }
  return out;
}

}  // namespace ev40::vcd
