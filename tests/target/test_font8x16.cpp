// The font as shipped in the image (the 4096 bytes of `font`): glyphs where the codes have them,
// blank cells elsewhere, and the metrics the screens rely on.
#include <array>
#include <cstring>

#include "target/target_fixture.h"

namespace kivo {
namespace {

class Font : public ImageLoaded {
 protected:
  void SetUp() override {
    ImageLoaded::SetUp();
    const auto bytes = t.read_bytes(t.address_of("font"), 4096);
    std::copy(bytes.begin(), bytes.end(), font.begin());
  }
  std::uint8_t row(unsigned code, unsigned k) const { return font[code * 16 + k]; }
  bool blank(unsigned code) const {
    for (unsigned k = 0; k < 16; ++k)
      if (row(code, k)) return false;
    return true;
  }
  // First and last rows with ink.
  std::pair<unsigned, unsigned> rows_used(unsigned code) const {
    unsigned top = 16, bottom = 0;
    for (unsigned k = 0; k < 16; ++k)
      if (row(code, k)) top = std::min(top, k), bottom = k;
    return {top, bottom};
  }
  std::array<std::uint8_t, 4096> font{};
};

TEST_F(Font, GlyphsForPrintableAsciiAndTheNWithTildeOnly) {
  for (unsigned c = 0; c < 256; ++c) {
    const bool drawn = (c >= 0x21 && c <= 0x7e) || c == 0xd1 || c == 0xf1;
    EXPECT_EQ(!blank(c), drawn) << "code 0x" << std::hex << c;
  }
  for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(row(0xd1, k), row(0xf1, k)) << "row " << k;
  EXPECT_NE(std::memcmp(&font[0xd1 * 16], &font['n' * 16], 16), 0) << "no tilde";
}

TEST_F(Font, EmptyRowsAndColumn) {
  for (unsigned c = 0; c < 256; ++c) {
    SCOPED_TRACE("code 0x" + std::to_string(c));
    EXPECT_EQ(row(c, 0), 0);
    EXPECT_EQ(row(c, 14), 0);
    EXPECT_EQ(row(c, 15), 0);
    bool column7 = false;
    for (unsigned k = 0; k < 16; ++k) column7 = column7 || (row(c, k) & 1);
    EXPECT_EQ(column7, c == '%');
  }
}

TEST_F(Font, CapitalsAndDigitsStandOnRows3To11AndDescendersReachRow13) {
  for (unsigned c = 0; c < 256; ++c) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) continue;
    EXPECT_EQ(rows_used(c), (std::pair{3u, 11u})) << static_cast<char>(c);
  }
  for (const char c : {'g', 'j', 'p', 'q', 'y'}) EXPECT_EQ(rows_used(static_cast<unsigned char>(c)).second, 13u) << c;
  for (const char c : {'a', 'c', 'e', 'm', 'n', 'o', 'x'}) EXPECT_EQ(rows_used(static_cast<unsigned char>(c)).second, 11u) << c;
}

}  // namespace
}  // namespace kivo
