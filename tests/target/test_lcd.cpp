// The LCD driver on the booted board: the controller's set-up, what each drawing call leaves in
// the framebuffer (two pixels a byte, the left one in the high nibble) and shows on the panel,
// pixels off the screen dropped without a write outside the buffer, text and numbers in the
// firmware's own font, the wallpaper copy, and a picture of the whole font.
#include <array>
#include <climits>
#include <functional>
#include <vector>

#include "frontend/scenario/picture.h"
#include "soc/lcd_controller.h"
#include "target/target_fixture.h"

namespace kivo {
namespace {

constexpr int kW = 320, kH = 240;
constexpr std::uint32_t kBufferSize = kW * kH / 2;
constexpr std::uint8_t kBlack = 0xf, kWhite = 0x0, kLightGray = 0x5, kDarkGray = 0xa;

// A picture of grey levels, as the framebuffer holds it.
using Picture = std::vector<std::uint8_t>;  // kW * kH levels, row by row

class Lcd : public BoardBooted {
 protected:
  void SetUp() override {
    BoardBooted::SetUp();
    buffer = t.address_of("lcd_buffer");
    shown_at_start = panel();
    start_framebuffer = picture();
    // The main menu is on the screen: each test starts from a white one.
    t.call("lcd_clear");
    const auto bytes = t.read_bytes(t.address_of("font"), 4096);
    std::copy(bytes.begin(), bytes.end(), font.begin());
  }

  Picture picture() {
    const auto bytes = t.read_bytes(buffer, kBufferSize);
    Picture p(kW * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const std::uint8_t b = bytes[x / 2 + 160 * y];
        p[y * kW + x] = x % 2 == 0 ? b >> 4 : b & 0xf;
      }
    return p;
  }

  // What the panel shows once it has scanned the framebuffer as it is now.
  Picture panel() {
    t.run_for(2 * board().lcd().frame_period());
    const auto& levels = board().lcd().levels();
    return Picture(levels.begin(), levels.end());
  }

  // Every level at (x, y), in the framebuffer and on the panel, equals want(x, y); reports the
  // first few that do not.
  void expect_picture(const std::function<std::uint8_t(int, int)>& want) {
    const Picture shown = panel();
    EXPECT_TRUE(board().lcd().on()) << "panel off";
    for (const auto& [where, p] : {std::pair{"framebuffer", picture()}, std::pair{"panel", shown}}) {
      int wrong = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          if (p[y * kW + x] != want(x, y) && ++wrong <= 5)
            ADD_FAILURE() << where << ": pixel (" << x << ", " << y << ") is " << int(p[y * kW + x])
                          << ", not " << int(want(x, y));
      EXPECT_EQ(wrong, 0) << "pixels wrong in the " << where;
    }
  }

  // The level text drawn at (x0, y0) gives (x, y), or -1 outside its cells: glyph ink in `color`,
  // the rest of each cell white. `scale` 2 doubles every glyph pixel.
  int text_level(std::string_view text, int x0, int y0, std::uint8_t color, int scale, int x, int y) {
    const int cw = 8 * scale, ch = 16 * scale;
    if (y < y0 || y >= y0 + ch || x < x0 || x >= x0 + cw * static_cast<int>(text.size())) return -1;
    const auto c = static_cast<unsigned char>(text[static_cast<std::size_t>((x - x0) / cw)]);
    const std::uint8_t row = font[c * 16 + (y - y0) / scale];
    return (row & (0x80 >> ((x - x0) % cw / scale))) ? color : kWhite;
  }

  void fill(std::uint8_t byte) {
    const std::vector<std::uint8_t> v(kBufferSize, byte);
    board().write_memory(buffer, v.data(), v.size());
  }

  std::uint32_t buffer = 0;
  std::array<std::uint8_t, 4096> font{};
  Picture shown_at_start, start_framebuffer;  // as start-up left them
};

TEST_F(Lcd, StartUpLeavesThePanelOnShowingTheFramebuffer) {
  // Start-up cleared the framebuffer and switched the panel on; the main menu is drawn on it.
  EXPECT_TRUE(board().lcd().on());
  EXPECT_EQ(t.call("lcd_status"), 1u);
  EXPECT_TRUE(shown_at_start == start_framebuffer) << "the panel does not show the framebuffer";
  EXPECT_GT(std::count(shown_at_start.begin(), shown_at_start.end(), kWhite), kW * kH * 9 / 10);
}

TEST_F(Lcd, InitProgramsTheControllerAndLeavesTheDisplayOff) {
  t.call("lcd_init");
  const std::uint32_t end = buffer + kBufferSize;
  const struct {
    const char* name;
    std::uint32_t value, mask = 0xffffffff;
  } regs[] = {
      {"LCDCON1", 0x1c020, 0x003fffff},  // bits 31..22 count the lines
      {"LCDCON2", 0x13cef},
      {"LCDSADDR1", 2u << 27 | buffer >> 1},
      {"LCDSADDR2", 1u << 29 | (end & 0x3fffff) >> 1},
      {"LCDSADDR3", 0x50},
      {"REDLUT", 0},
      {"GREENLUT", 0},
      {"BLUELUT", 0},
      {"DP1_2", 0xa5a5},
      {"DP4_7", 0xba5da65},
      {"DP3_5", 0xa5a5f},
      {"DP2_3", 0xd6b},
      {"DP5_7", 0xeb7b5ed},
      {"DP3_4", 0x7dbe},
      {"DP4_5", 0x7ebdf},
      {"DP6_7", 0x7fdfbfe},
      {"LCDCON3", 0},
      {"DITHMODE", 0x12210},
      {"PCOND", 0xaaaa},
      {"PUPD", 0xff},
  };
  for (const auto& r : regs) EXPECT_EQ(t.read(reg(r.name), 4) & r.mask, r.value) << r.name;
  EXPECT_EQ(t.call("lcd_status"), 0u);
  EXPECT_FALSE(board().lcd().on());
  EXPECT_NE(t.read(reg("CLKCON"), 4) & 1u << 6, 0u) << "LCD clock";

  // Off and on again keep the picture.
  t.call("lcd_draw_hline", {0, 9, 0, kBlack, 1});
  t.run_for(50_ms);
  EXPECT_FALSE(board().lcd().on()) << "shown while off";
  t.call("lcd_on");
  EXPECT_EQ(t.call("lcd_status"), 1u);
  EXPECT_EQ(t.read(reg("LCDCON1"), 4) & 1u, 1u) << "ENVID";
  expect_picture([](int x, int y) { return y == 0 && x < 10 ? kBlack : kWhite; });
}

TEST_F(Lcd, ClearWhitensEveryByte) {
  fill(0xa5);
  t.call("lcd_clear");
  const auto bytes = t.read_bytes(buffer, kBufferSize);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(kBufferSize));
  for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {319, 0}, {0, 239}, {319, 239}, {160, 120}})
    EXPECT_EQ(t.call("lcd_getpixel", {std::uint32_t(x), std::uint32_t(y)}), kWhite) << x << ", " << y;
}

TEST_F(Lcd, PixelsShareTheirByteLeftPixelHigh) {
  const struct {
    std::vector<std::array<std::uint32_t, 3>> pixels;  // x, y, c in order
    std::uint32_t byte_index;
    std::uint8_t byte;
  } cases[] = {
      {{{0, 0, kBlack}}, 0, 0xf0},
      {{{1, 0, kBlack}}, 0, 0x0f},
      {{{1, 0, kBlack}, {0, 0, kWhite}}, 0, 0x0f},
      {{{0, 0, kLightGray}, {1, 0, kDarkGray}}, 0, 0x5a},
      {{{319, 239, kBlack}}, kBufferSize - 1, 0x0f},
      {{{6, 2, kDarkGray}}, 3 + 160 * 2, 0xa0},
  };
  for (const auto& c : cases) {
    t.call("lcd_clear");
    for (const auto& p : c.pixels) t.call("lcd_putpixel", {p[0], p[1], p[2]});
    EXPECT_EQ(t.read(buffer + c.byte_index, 1), c.byte) << "byte " << c.byte_index;
    const auto& last = c.pixels.back();
    EXPECT_EQ(t.call("lcd_getpixel", {last[0], last[1]}), last[2]);
  }
}

// Drawing off the screen drops those pixels: nothing beyond the buffer is written, the part on
// the screen is drawn.
TEST_F(Lcd, NothingIsWrittenOutsideTheFramebuffer) {
  constexpr std::uint32_t kGuard = 4096;
  const std::vector<std::uint8_t> marks(kGuard, 0x5a);
  const auto before = t.read_bytes(buffer - kGuard, kGuard);
  board().write_memory(buffer + kBufferSize, marks.data(), marks.size());
  t.call("lcd_clear");
  const struct {
    const char* function;
    std::vector<std::uint32_t> args;
  } calls[] = {
      {"lcd_putpixel", {320, 0, kBlack}},
      {"lcd_putpixel", {0, 240, kBlack}},
      {"lcd_putpixel", {65535, 65535, kBlack}},
      {"lcd_draw_hline", {300, 400, 238, kBlack, 5}},
      {"lcd_draw_vline", {230, 65535, 318, kBlack, 10}},
      {"lcd_draw_box", {310, 230, 330, 250, kBlack, 3}},
      {"lcd_putchar", {316, 232, kBlack, 'W'}},
      {"lcd_puts_x2", {300, 220, kBlack, put_string("MMMM")}},
  };
  for (const auto& c : calls) {
    switch (c.args.size()) {
      case 3: t.call(c.function, {c.args[0], c.args[1], c.args[2]}); break;
      case 4: t.call(c.function, {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
      case 5: t.call(c.function, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]}); break;
      case 6: t.call(c.function, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]}); break;
    }
  }
  EXPECT_EQ(t.read_bytes(buffer + kBufferSize, kGuard), marks) << "written after the buffer";
  EXPECT_EQ(t.read_bytes(buffer - kGuard, kGuard), before) << "written before the buffer";
  // The band's corner that lies on the screen is there.
  EXPECT_EQ(t.call("lcd_getpixel", {300, 238}), kBlack);
  EXPECT_EQ(t.call("lcd_getpixel", {319, 239}), kBlack);
}

TEST_F(Lcd, BandsGrowDownAndRightAndEmptyOnesDrawNothing) {
  const struct {
    const char* function;
    std::uint32_t a, b, c, width;
    std::function<bool(int, int)> black;
  } cases[] = {
      {"lcd_draw_hline", 10, 20, 5, 3, [](int x, int y) { return x >= 10 && x <= 20 && y >= 5 && y <= 7; }},
      {"lcd_draw_vline", 5, 9, 100, 2, [](int x, int y) { return x >= 100 && x <= 101 && y >= 5 && y <= 9; }},
      {"lcd_draw_hline", 0, 319, 239, 1, [](int, int y) { return y == 239; }},
      {"lcd_draw_hline", 10, 20, 5, 0, [](int, int) { return false; }},
      {"lcd_draw_vline", 5, 9, 100, 0, [](int, int) { return false; }},
      {"lcd_draw_hline", 21, 20, 5, 3, [](int, int) { return false; }},
      {"lcd_draw_vline", 10, 9, 100, 2, [](int, int) { return false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.a) + " " + std::to_string(c.b) + " " +
                 std::to_string(c.c) + " width " + std::to_string(c.width));
    t.call("lcd_clear");
    t.call(c.function, {c.a, c.b, c.c, kBlack, c.width});
    expect_picture([&](int x, int y) { return c.black(x, y) ? kBlack : kWhite; });
  }
}

TEST_F(Lcd, BoxFramesGrowInwards) {
  const struct {
    std::uint32_t l, u, r, d, width;
  } cases[] = {
      {0, 0, 319, 239, 2}, {10, 20, 30, 25, 1}, {0, 0, 3, 3, 3},
      {10, 20, 30, 25, 100},  // thicker than half the box: it fills the box and stops there
      {5, 5, 4, 9, 1},        // left beyond right: empty
      {5, 9, 9, 5, 1},        // top below bottom: empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("box " + std::to_string(c.l) + "," + std::to_string(c.u) + " " + std::to_string(c.r) + "," +
                 std::to_string(c.d) + " width " + std::to_string(c.width));
    t.call("lcd_clear");
    t.call("lcd_draw_box", {c.l, c.u, c.r, c.d, kDarkGray, c.width});
    expect_picture([&](int x, int y) {
      const int l = int(c.l), u = int(c.u), r = int(c.r), d = int(c.d);
      if (x < l || x > r || y < u || y > d) return kWhite;
      const int depth = std::min({x - l, r - x, y - u, d - y});  // frames from the outside in
      return depth < int(c.width) ? kDarkGray : kWhite;
    });
  }
}

TEST_F(Lcd, CharactersRewriteTheirWholeCellOverABlackArea) {
  const struct {
    std::string text;
    int scale;
  } cases[] = {{"A", 1}, {" ", 1}, {"\x80", 1}, {"\xd1", 1}, {"g%", 1}, {"abc", 1}, {"abc", 2}, {"", 1}, {"", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' at size " + std::to_string(c.scale));
    t.call("lcd_clear");
    t.call("lcd_draw_hline", {0, 319, 0, kBlack, 100});
    constexpr int x0 = 13, y0 = 7;
    if (c.text.size() == 1)
      t.call(c.scale == 1 ? "lcd_putchar" : "lcd_putchar_x2",
             {x0, y0, kLightGray, static_cast<unsigned char>(c.text[0])});
    else
      t.call(c.scale == 1 ? "lcd_puts" : "lcd_puts_x2", {x0, y0, kLightGray, put_string(c.text)});
    expect_picture([&](int x, int y) {
      const int level = text_level(c.text, x0, y0, kLightGray, c.scale, x, y);
      return static_cast<std::uint8_t>(level >= 0 ? level : (y < 100 ? kBlack : kWhite));
    });
  }
  // Codes without a glyph leave a white cell on the black area; 0xd1 and 0xf1 draw the same one.
  for (const unsigned code : {0x20u, 0x80u, 0xffu, 0x00u}) {
    SCOPED_TRACE("code " + std::to_string(code));
    t.call("lcd_clear");
    t.call("lcd_draw_hline", {0, 319, 0, kBlack, 100});
    t.call("lcd_putchar", {13, 7, kLightGray, code});
    expect_picture([&](int x, int y) {
      const bool cell = x >= 13 && x < 21 && y >= 7 && y < 23;
      return static_cast<std::uint8_t>(cell || y >= 100 ? kWhite : kBlack);
    });
  }
  t.call("lcd_clear");
  t.call("lcd_putchar", {13, 7, kBlack, 0xd1});
  t.call("lcd_putchar", {37, 7, kBlack, 0xf1});
  const Picture p = panel();
  int inked = 0;
  for (int y = 7; y < 23; ++y)
    for (int x = 13; x < 21; ++x) {
      inked += p[y * kW + x] != kWhite;
      EXPECT_EQ(p[y * kW + x], p[y * kW + x + 24]) << "at (" << x << ", " << y << ")";
    }
  EXPECT_GT(inked, 0);
}

TEST_F(Lcd, NumbersInDecimalAndHexadecimal) {
  const struct {
    const char* function;
    std::uint32_t value;
    std::string text;
    int scale;
  } cases[] = {
      {"lcd_putint", 0, "0", 1},
      {"lcd_putint", static_cast<std::uint32_t>(-5), "-5", 1},
      {"lcd_putint", 2147483647, "2147483647", 1},
      {"lcd_putint", static_cast<std::uint32_t>(INT_MIN), "-2147483648", 1},
      {"lcd_putint_x2", static_cast<std::uint32_t>(INT_MIN), "-2147483648", 2},
      {"lcd_putint_x2", 1234, "1234", 2},
      {"lcd_puthex", 0, "0", 1},
      {"lcd_puthex", 0xdeadbeef, "deadbeef", 1},
      {"lcd_puthex", 0x1f, "1f", 1},
      {"lcd_puthex_x2", 0xffffffff, "ffffffff", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.text);
    t.call("lcd_clear");
    t.call(c.function, {4, 50, kBlack, c.value});
    expect_picture([&](int x, int y) {
      const int level = text_level(c.text, 4, 50, kBlack, c.scale, x, y);
      return static_cast<std::uint8_t>(level >= 0 ? level : kWhite);
    });
  }
  // A shorter number leaves the digits of a longer one beyond its own.
  t.call("lcd_clear");
  t.call("lcd_putint", {4, 50, kBlack, 12345});
  t.call("lcd_putint", {4, 50, kBlack, 7});
  expect_picture([&](int x, int y) {
    const int level = text_level("72345", 4, 50, kBlack, 1, x, y);
    return static_cast<std::uint8_t>(level >= 0 ? level : kWhite);
  });
}

// A 320x240 4-bit bitmap file: header, 16-entry palette, rows bottom-up. Row r (from the top)
// has the palette index (r + x / 16) % 16 at x.
std::vector<std::uint8_t> bitmap() {
  std::vector<std::uint8_t> f(54 + 64 + kBufferSize, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, static_cast<std::uint32_t>(f.size()));
  put32(10, 54 + 64);
  put32(14, 40);
  put32(18, kW);
  put32(22, kH);
  f[26] = 1;
  f[28] = 4;
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; x += 2) {
      const auto index = [&](int px) { return static_cast<std::uint8_t>((r + px / 16) % 16); };
      f[54 + 64 + static_cast<std::size_t>(kH - 1 - r) * 160 + x / 2] =
          static_cast<std::uint8_t>(index(x) << 4 | index(x + 1));
    }
  return f;
}

TEST_F(Lcd, WallpaperCopiesOnlyA320x240FourBitBitmap) {
  const std::vector<std::uint8_t> good = bitmap();
  auto with = [&](std::size_t at, std::uint32_t v, unsigned size) {
    auto f = good;
    for (unsigned i = 0; i < size; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return f;
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> file;
  } bad[] = {
      {"not a bitmap", with(0, 'X', 1)},
      {"319 wide", with(18, 319, 4)},
      {"top-down", with(22, static_cast<std::uint32_t>(-240), 4)},
      {"8 bits a pixel", with(28, 8, 2)},
      {"compressed", with(30, 2, 4)},
      {"pixels beyond the file", with(2, 54 + 64 + kBufferSize - 1, 4)},
      {"pixel offset inside the header", with(10, 20, 4)},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    fill(0x77);
    board().write_memory(kScratch, b.file.data(), b.file.size());
    EXPECT_EQ(t.call("lcd_putWallpaper", {kScratch}), 0u);
    const auto bytes = t.read_bytes(buffer, kBufferSize);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x77), static_cast<long>(kBufferSize)) << "copied";
  }
  board().write_memory(kScratch, good.data(), good.size());
  EXPECT_EQ(t.call("lcd_putWallpaper", {kScratch}), 1u);
  expect_picture([](int x, int y) { return static_cast<std::uint8_t>(15 - (y + x / 16) % 16); });
}

// The whole font on the panel, compared with the reference picture kept beside this file: the 256
// codes in 8 rows of 32 (blank cells where a code has no glyph), then text at both sizes.
TEST_F(Lcd, FontPicture) {
  t.call("lcd_clear");
  for (std::uint32_t c = 0; c < 256; ++c) t.call("lcd_putchar", {10 * (c % 32), 16 * (c / 32), kBlack, c});
  t.call("lcd_puts_x2", {0, 140, kBlack, put_string("Kivo 25 km/h")});
  t.call("lcd_puts", {0, 190, kDarkGray, put_string("12.5 km  Espa" "\xf1" "a 100%  -2147483648")});
  t.call("lcd_puts", {0, 210, kLightGray, put_string("Quick brown fox jumps over the dog.")});
  const Picture p = panel();
  const ev40::GreyImage shown(kW, kH, p);
  const std::filesystem::path reference = std::filesystem::path(TESTS_DIR) / "target" / "font8x16.png";
  if (!std::filesystem::exists(reference)) {
    ev40::write_png(ev40::actual_file_for(reference), shown);
    FAIL() << "no reference picture: look at " << ev40::actual_file_for(reference) << " and keep it as "
           << reference;
  }
  const ev40::ScreenCheck check = ev40::check_screen(shown, reference);
  EXPECT_TRUE(check.ok) << check.message;
}

}  // namespace
}  // namespace kivo
