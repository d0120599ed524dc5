// The state of a board as bytes, for snapshots. Every part of the board describes its state in
// one function, state(StateArchive&), that both writes and reads it: the archive either appends
// each field it is handed or overwrites the field with the next value read, so the two
// directions cannot drift apart. A part opens with section(name), which is written as its name
// and checked when read, so that a snapshot that does not match this build fails at the part that
// differs rather than loading shifted bytes.
//
// Reading is bounded: every variable-size field has a limit of its own, and a value read past the
// end, a size over its limit or a section under another name throws StateError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/errors.h"

namespace ev40 {

struct StateError : InputError {
  using InputError::InputError;
};

class StateArchive {
 public:
  // An archive that writes.
  StateArchive() = default;
  // An archive that reads `bytes` (which must outlive it).
  explicit StateArchive(std::span<const std::uint8_t> bytes) : in_(bytes), loading_(true) {}

  bool loading() const { return loading_; }
  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }
  // Reading: throws unless every byte has been read.
  void finish() const;

  void section(std::string_view name);

  template <class T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>)
  void io(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      std::uint8_t b = v ? 1 : 0;
      raw(&b, 1);
      if (loading_ && b > 1) fail("a flag that is neither 0 nor 1");
      v = b != 0;
    } else {
      raw(&v, sizeof v);
    }
  }
  template <class T, std::size_t N>
    requires(std::is_integral_v<T> || std::is_enum_v<T>)
  void io(std::array<T, N>& a) {
    if constexpr (std::is_same_v<T, bool>) {
      for (auto& x : a) io(x);
    } else {
      raw(a.data(), sizeof(T) * N);
    }
  }
  // A value that must lie below `limit` when read (an index, a count of a fixed array).
  template <class T>
  void io_below(T& v, T limit) {
    io(v);
    if (loading_ && !(v < limit)) fail("a value out of its range");
  }
  void io(std::string& s, std::size_t max);
  void io(std::deque<char>& d, std::size_t max);
  void io(std::vector<std::uint8_t>& v, std::size_t max);
  // A size written before the elements of a container; reading checks it against `max`.
  std::size_t count(std::size_t n, std::size_t max);
  // Bytes of a fixed size (a memory, an image).
  void io_bytes(std::span<std::uint8_t> bytes) { raw(bytes.data(), bytes.size()); }
  // A large memory that is mostly one value: only its pages that hold anything else are written.
  void io_memory(std::span<std::uint8_t> memory, std::uint8_t fill);

  [[noreturn]] void fail(std::string_view what) const;

 private:
  void raw(void* p, std::size_t n);

  std::vector<std::uint8_t> out_;
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool loading_ = false;
  std::string section_ = "the start";  // the part being read, for messages
};

}  // namespace ev40
