// A large memory in the board's state: only its pages that hold anything but the fill value are
// written, and reading it back restores every byte, the fill included.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/state.h"

namespace ev40 {
namespace {

TEST(StateArchive, AMemoryKeepsThePagesThatHoldMoreThanTheFill) {
  constexpr std::size_t kPage = 4096, kSize = 3 * kPage + 100;  // the last page a short one
  struct Case {
    const char* what;
    std::vector<std::size_t> changed;  // offsets of bytes that differ from the fill
    std::size_t pages;                 // pages written
  };
  const Case cases[] = {
      {"only the fill", {}, 0},
      {"the first byte", {0}, 1},
      {"the last byte of a whole page and the first of the next", {2 * kPage - 1, 2 * kPage}, 2},
      {"the last byte of the short page", {kSize - 1}, 1},
      {"a byte in every page", {5, kPage + 5, 2 * kPage + 5, 3 * kPage + 5}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> memory(kSize, 0xff);
    for (std::size_t i = 0; i < c.changed.size(); ++i) memory[c.changed[i]] = static_cast<std::uint8_t>(i + 1);
    StateArchive out;
    out.io_memory(memory, 0xff);
    const std::vector<std::uint8_t> bytes = out.take();
    // A count, then each page's index and bytes (the short page written short).
    std::size_t page_bytes = 0;
    for (std::size_t p = 0; p * kPage < kSize; ++p)
      for (const std::size_t at : c.changed)
        if (at / kPage == p) {
          page_bytes += std::min(kPage, kSize - p * kPage);
          break;
        }
    EXPECT_EQ(bytes.size(), sizeof(std::uint64_t) + c.pages * sizeof(std::uint32_t) + page_bytes);

    std::vector<std::uint8_t> back(kSize, 0x5a);
    StateArchive in(bytes);
    in.io_memory(back, 0xff);
    in.finish();
    EXPECT_EQ(back, memory);
  }
}

}  // namespace
}  // namespace ev40
