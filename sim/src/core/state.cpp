#include "core/state.h"

#include <algorithm>

namespace ev40 {

namespace {

constexpr std::size_t kPage = 4096;

}  // namespace

void StateArchive::fail(std::string_view what) const {
  throw StateError("snapshot damaged: " + std::string(what) + " in " + section_ + " (at byte " +
                   std::to_string(pos_) + ")");
}

void StateArchive::raw(void* p, std::size_t n) {
  if (!loading_) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
    return;
  }
  if (n > in_.size() - pos_) fail("the data ends early");
  std::memcpy(p, in_.data() + pos_, n);
  pos_ += n;
}

void StateArchive::finish() const {
  if (loading_ && pos_ != in_.size()) fail("bytes after the last part");
}

void StateArchive::section(std::string_view name) {
  std::string s(name);
  io(s, 64);
  if (loading_ && s != name) {
    section_ = std::string(name);
    fail("\"" + s + "\" where this part should be");
  }
  section_ = std::string(name);
}

std::size_t StateArchive::count(std::size_t n, std::size_t max) {
  std::uint64_t c = n;
  io(c);
  if (loading_ && c > max) fail("a size over its limit of " + std::to_string(max));
  return static_cast<std::size_t>(c);
}

void StateArchive::io(std::string& s, std::size_t max) {
  const std::size_t n = count(s.size(), max);
  if (loading_) s.resize(n);
  raw(s.data(), n);
}

void StateArchive::io(std::vector<std::uint8_t>& v, std::size_t max) {
  const std::size_t n = count(v.size(), max);
  if (loading_) v.resize(n);
  raw(v.data(), n);
}

void StateArchive::io(std::deque<char>& d, std::size_t max) {
  const std::size_t n = count(d.size(), max);
  if (!loading_) {
    for (char c : d) out_.push_back(static_cast<std::uint8_t>(c));
    return;
  }
  if (n > in_.size() - pos_) fail("the data ends early");
  d.assign(in_.begin() + static_cast<std::ptrdiff_t>(pos_), in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
}

void StateArchive::io_memory(std::span<std::uint8_t> memory, std::uint8_t fill) {
  const std::size_t pages = (memory.size() + kPage - 1) / kPage;
  auto page = [&](std::size_t i) { return memory.subspan(i * kPage, std::min(kPage, memory.size() - i * kPage)); };
  if (!loading_) {
    // Compared a page at a time: a board's 10 MB of memory are looked at on every save.
    std::array<std::uint8_t, kPage> blank;
    blank.fill(fill);
    std::vector<std::uint32_t> used;
    for (std::size_t i = 0; i < pages; ++i) {
      const auto p = page(i);
      if (std::memcmp(p.data(), blank.data(), p.size()) != 0) used.push_back(static_cast<std::uint32_t>(i));
    }
    count(used.size(), pages);
    for (std::uint32_t i : used) {
      io(i);
      io_bytes(page(i));
    }
    return;
  }
  const std::size_t n = count(0, pages);
  std::fill(memory.begin(), memory.end(), fill);
  std::int64_t last = -1;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t i = 0;
    io(i);
    if (i >= pages || static_cast<std::int64_t>(i) <= last) fail("a memory page out of order");
    last = i;
    io_bytes(page(i));
  }
}

}  // namespace ev40
