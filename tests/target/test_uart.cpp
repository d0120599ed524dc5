// The UART0 console driver on the booted board: number and string output as the bytes that reach
// the serial line, the baud divisor, and bounded line input fed through the serial port.
#include <cstring>
#include <vector>

#include "target/target_fixture.h"

namespace kivo {
namespace {

class Console : public BoardBooted {};

TEST_F(Console, DecimalTexts) {
  const struct {
    std::int32_t value;
    const char* text;
  } cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {-5, "-5"}, {-10, "-10"},
      {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(output_of("uart0_putint", {static_cast<std::uint32_t>(c.value)}), c.text) << c.value;
}

TEST_F(Console, HexadecimalTexts) {
  const struct {
    std::uint32_t value;
    const char* text;
  } cases[] = {
      {0, "0"}, {9, "9"}, {10, "a"}, {0x10, "10"}, {0x1f, "1f"}, {255, "ff"},
      {0x0c100000, "c100000"}, {0xffffffff, "ffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_of("uart0_puthex", {c.value}), c.text) << c.value;
}

TEST_F(Console, StringsGoOutByteForByte) {
  const std::string cases[] = {
      "",
      "a\nb\r\n",                                             // nothing translated, nothing added
      "a line longer than the 16-byte transmit FIFO, sent whole\n",  // the writer waits for room
  };
  for (const auto& s : cases) EXPECT_EQ(output_of("uart0_puts", {put_string(s)}), s);
}

TEST_F(Console, BaudDivisorFollowsTheClock) {
  EXPECT_EQ(t.read(reg("UBRDIV0"), 4), 33u) << "after start-up";
  const struct {
    std::uint32_t mclk, ubrdiv;
  } cases[] = {{8000000, 3}, {64000000, 33}};
  for (const auto& c : cases) {
    t.write("mclk", c.mclk, 4);
    t.call("uart0_init");
    EXPECT_EQ(t.read(reg("UBRDIV0"), 4), c.ubrdiv) << c.mclk;
  }
}

// uart0_gets(buffer, size) on consecutive lines typed into the console: each call reads exactly
// one line, stores at most size - 1 characters and the NUL, and never writes past the buffer.
TEST_F(Console, LineInputStoresAtMostTheBufferAndDropsTheRestOfTheLine) {
  const struct {
    std::string line;
    std::uint32_t size;
    std::string stored;
  } cases[] = {
      {"abc", 8, "abc"},
      {"abcdefg", 8, "abcdefg"},
      {"abcdefgh", 8, "abcdefg"},
      {"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 8, "0123456"},  // longer than the receive FIFO
      {"a\rb", 8, "a\rb"},                                   // a carriage return is a character
      {"", 8, ""},
      {"xyz", 1, ""},
  };
  std::string typed;
  for (const auto& c : cases) typed += c.line + "\n";
  board().serial_input(typed);

  constexpr std::uint32_t kGuard = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE("line '" + c.line + "', size " + std::to_string(c.size));
    const std::vector<std::uint8_t> fill(c.size + kGuard, 0xaa);
    board().write_memory(kScratch, fill.data(), fill.size());
    t.call("uart0_gets", {kScratch, c.size}, 1_s);
    const auto bytes = t.read_bytes(kScratch, c.size + kGuard);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data())), c.stored);
    EXPECT_EQ(std::count(bytes.begin() + c.size, bytes.end(), 0xaa), kGuard) << "written past the buffer";
  }
}

// Nineteen bytes arrive before anyone reads: the receive FIFO holds the first sixteen, its count
// field reads 0 and only its full bit tells it from an empty one. Each byte is still taken.
TEST_F(Console, BytesAreTakenFromAFullReceiveFifo) {
  const std::string typed = "abcdefghijklmnopqrs";
  board().serial_input(typed);
  t.run_for(5_ms);
  ASSERT_EQ(t.read(reg("UFSTAT0"), 4) & 0x10f, 0x100u) << "count 0, full";
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(t.call("uart0_getchar", {}, 100_ms), static_cast<std::uint32_t>(typed[i])) << "byte " << i;
  EXPECT_EQ(t.read(reg("UFSTAT0"), 4) & 0x10f, 0u) << "empty";
}

TEST_F(Console, NumberInput) {
  // What the conversion makes of the 255 characters a 256-byte buffer holds: 255 sevens,
  // accumulated in 32 bits.
  std::uint32_t sevens = 0;
  for (int i = 0; i < 255; ++i) sevens = sevens * 10 + 7;
  const struct {
    const char* function;
    std::string line;
    std::uint32_t value;
  } cases[] = {
      {"uart0_getint", "0", 0},
      {"uart0_getint", "-123", static_cast<std::uint32_t>(-123)},
      {"uart0_getint", "2147483647", 2147483647},
      {"uart0_gethex", "1aF", 0x1af},
      {"uart0_gethex", "ffffffff", 0xffffffff},
      // A line beyond the 256-character buffer on the stack: its first 255 characters count,
      // the call returns, and the next line is read whole.
      {"uart0_getint", std::string(300, '7'), sevens},
      {"uart0_getint", "42", 42},
  };
  std::string typed;
  for (const auto& c : cases) typed += c.line + "\n";
  board().serial_input(typed);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " of a line of " + std::to_string(c.line.size()));
    EXPECT_EQ(t.call(c.function, {}, 1_s), c.value);
  }
}

}  // namespace
}  // namespace kivo
