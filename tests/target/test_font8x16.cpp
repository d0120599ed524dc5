// The font as the panel shows it: every code drawn with lcd_putchar on the booted board, at
// (10 * (code % 32), 16 * (code / 32)) as in the font picture beside this file, and read back from
// the panel. A few glyphs against their pictures, which codes draw anything, the metrics the
// screens rely on, and every glyph read back whole by ev40sim's text reader.
#include <array>
#include <string>

#include "frontend/scenario/picture.h"
#include "soc/lcd_controller.h"
#include "target/target_fixture.h"

namespace kivo {
namespace {

using Glyph = std::array<std::string, 16>;  // rows from the top, '#' ink, '.' blank

constexpr std::uint32_t kBlack = 0xf;

class FontOnPanel : public BoardBooted {
 protected:
  void SetUp() override {
    BoardBooted::SetUp();
    t.call("lcd_clear");
    for (std::uint32_t c = 0; c < 256; ++c) t.call("lcd_putchar", {10 * (c % 32), 16 * (c / 32), kBlack, c});
    board().run_for(2 * board().lcd().frame_period());
    codes = board().lcd().levels();
  }

  // The cell of `code` as the panel shows it.
  Glyph shown(unsigned code) const {
    Glyph g;
    const unsigned x0 = 10 * (code % 32), y0 = 16 * (code / 32);
    for (unsigned k = 0; k < 16; ++k)
      for (unsigned j = 0; j < 8; ++j) g[k] += codes[(y0 + k) * 320 + x0 + j] != 0 ? '#' : '.';
    return g;
  }
  bool blank(unsigned code) const {
    const Glyph g = shown(code);
    return std::all_of(g.begin(), g.end(), [](const std::string& row) { return row == "........"; });
  }
  // First and last rows with ink.
  std::pair<unsigned, unsigned> rows_used(unsigned code) const {
    const Glyph g = shown(code);
    unsigned top = 16, bottom = 0;
    for (unsigned k = 0; k < 16; ++k)
      if (g[k] != "........") top = std::min(top, k), bottom = k;
    return {top, bottom};
  }

  ev40::LcdController::Levels codes{};  // the panel with every code drawn
};

// As the font picture shows them.
const Glyph kCapitalA = {"........", "........", "........", "..###...", ".##.##..", "##...##.", "##...##.", "#######.",
                         "##...##.", "##...##.", "##...##.", "##...##.", "........", "........", "........", "........"};
const Glyph kSmallG = {"........", "........", "........", "........", "........", "........", ".######.", "##...##.",
                       "##...##.", "##...##.", ".######.", ".....##.", "##...##.", ".#####..", "........", "........"};
const Glyph kPercent = {"........", "........", "........", ".##....#", "#..#..#.", ".##..#..", "....#...", "...#....",
                        "..#..##.", ".#..#..#", "#....##.", "........", "........", "........", "........", "........"};
const Glyph kColon = {"........", "........", "........", "........", "........", "........", "..##....", "..##....",
                      "........", "........", "..##....", "..##....", "........", "........", "........", "........"};
const Glyph kComma = {"........", "........", "........", "........", "........", "........", "........", "........",
                      "........", "........", "..##....", "..##....", ".##.....", "........", "........", "........"};
const Glyph kZero = {"........", "........", "........", ".#####..", "##...##.", "##..###.", "##.####.", "####.##.",
                     "###..##.", "##...##.", "##...##.", ".#####..", "........", "........", "........", "........"};
const Glyph kNTilde = {"........", "........", "........", ".###.##.", "##.###..", "........", "##.###..", "###..##.",
                       "##...##.", "##...##.", "##...##.", "##...##.", "........", "........", "........", "........"};

TEST_F(FontOnPanel, GlyphsAsThePictureShowsThem) {
  const struct {
    unsigned code;
    const Glyph& glyph;
  } cases[] = {{'A', kCapitalA}, {'g', kSmallG}, {'%', kPercent}, {':', kColon},
               {',', kComma},    {'0', kZero},   {0xd1, kNTilde}, {0xf1, kNTilde}};
  for (const auto& c : cases) EXPECT_EQ(shown(c.code), c.glyph) << "code 0x" << std::hex << c.code;
  EXPECT_NE(shown('n'), kNTilde) << "no tilde";
}

TEST_F(FontOnPanel, OnlyPrintableAsciiAndTheNWithTildeDrawAnything) {
  for (unsigned c = 0; c < 256; ++c) {
    const bool drawn = (c >= 0x21 && c <= 0x7e) || c == 0xd1 || c == 0xf1;
    EXPECT_EQ(!blank(c), drawn) << "code 0x" << std::hex << c;
  }
}

TEST_F(FontOnPanel, RowsZero14And15AndColumn7StayEmpty) {
  for (unsigned c = 0; c < 256; ++c) {
    SCOPED_TRACE("code 0x" + std::to_string(c));
    const Glyph g = shown(c);
    EXPECT_EQ(g[0], "........");
    EXPECT_EQ(g[14], "........");
    EXPECT_EQ(g[15], "........");
    bool column7 = false;
    for (const std::string& row : g) column7 = column7 || row[7] == '#';
    EXPECT_EQ(column7, c == '%');
  }
}

TEST_F(FontOnPanel, CapitalsAndDigitsStandOnRows3To11AndDescendersReachRow13) {
  for (unsigned c = 0; c < 256; ++c) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) continue;
    EXPECT_EQ(rows_used(c), (std::pair{3u, 11u})) << static_cast<char>(c);
  }
  for (const char c : {'g', 'j', 'p', 'q', 'y'}) EXPECT_EQ(rows_used(static_cast<unsigned char>(c)).second, 13u) << c;
  for (const char c : {'a', 'c', 'e', 'm', 'n', 'o', 'x'}) EXPECT_EQ(rows_used(static_cast<unsigned char>(c)).second, 11u) << c;
}

// Every printable character, drawn by lcd_puts off the 8-pixel grid at both sizes, reads back as
// itself and on its own line only: no glyph of this font is another shifted or cut.
TEST_F(FontOnPanel, EveryGlyphReadsBackWholeWithEv40simsReader) {
  std::string printable;
  for (char c = 0x21; c <= 0x7e; ++c) printable += c;
  const auto bytes = t.read_bytes(t.address_of("font"), 4096);
  const ev40::Font font(bytes);
  for (const unsigned size : {1u, 2u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const unsigned per_line = 39 / size;
    std::vector<std::string> lines;
    t.call("lcd_clear");
    for (std::size_t i = 0; i < printable.size(); i += per_line) {
      lines.push_back(printable.substr(i, per_line));
      const auto y = static_cast<std::uint32_t>(3 + (16 * size + 5) * (lines.size() - 1));
      t.call(size == 1 ? "lcd_puts" : "lcd_puts_x2", {3, y, kBlack, put_string(lines.back())});
    }
    board().run_for(2 * board().lcd().frame_period());
    const ev40::GreyImage panel(320, 240, board().lcd().levels());
    const ev40::TextReader reader(font, size);
    const auto read = reader.lines(panel);
    ASSERT_EQ(read.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(read[i].y, 3 + (16 * size + 5) * i);
      EXPECT_EQ(reader.text(read[i], 3, 320).text.substr(0, lines[i].size()), lines[i]);
      EXPECT_TRUE(reader.shows(panel, lines[i], {3, read[i].y}, kBlack));
    }
  }
}

}  // namespace
}  // namespace kivo
