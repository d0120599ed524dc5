/*
 * Runs the LCD controller against an 8 MB byte vector that stands for SDRAM, and compares the
 * shown grey levels with what was drawn. A test draws into the framebuffer, programs the registers
 * with lcd_init, sets ENVID with lcd_on and then moves simulated time, because an image reaches
 * the panel at a frame end and not when it is drawn. Later tests read the log as well, for panel
 * switches, guest errors and image hashes. The order matters: a check made before the first frame
 * end finds the panel off.
 */
#include "soc/lcd_controller.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include <unistd.h>

#include "frontend/scenario/picture.h"
#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {

constexpr std::uint32_t kSdramBase = 0x0c000000, kSdramSize = 8U << 20;
constexpr std::uint32_t kFramebuffer = 0x0c110000;  // word aligned, inside one 4 MB bank
// 320 x 240 pixels at 4 bits each: 160 bytes a line times 240 lines.
constexpr std::uint32_t kBufferSize = 38400;
// 240 lines of (80 VCLK of 2 * 28 clocks + WLH 4 + WDLY 4) at 64 MHz (15.625 ns a clock).
constexpr Picos kFirmwareFrame = 240ULL * (80 * 56 + 4 + 4) * 15'625;
static_assert(kFirmwareFrame == 16'830'000'000ULL);  // 16.83 ms, 59.4 frames a second

// The controller reaches memory through the callback given to lcd, so a test can change pixels in
// `sdram`, or withdraw the memory with `sdram_usable`, between two frames. The constructor sets
// the 64 MHz clock that kFirmwareFrame is computed for.
class LcdTest : public SocFixture {
 protected:
  LcdTest() { set_pll_64mhz(); }

  // An unknown name fails the test but does not stop it: value_or(0) then reads the first
  // register, so the optional is not dereferenced while empty.
  std::uint32_t reg(std::string_view name) {
    const auto index = lcd.registers()->find(name);
    EXPECT_TRUE(index) << name;
    return lcd.read(lcd.registers()->specs()[index.value_or(0)].offset, 4);
  }
  void set(std::string_view name, std::uint32_t value) {
    const auto index = lcd.registers()->find(name);
    ASSERT_TRUE(index) << name;
    lcd.write(lcd.registers()->specs()[*index].offset, value, 4);
  }

  // The firmware's lcd_init, register by register, for a framebuffer at `fb`.
  void lcd_init(std::uint32_t fb = kFramebuffer) {
    // LCDSADDR1 and LCDSADDR2 take addresses in halfwords, hence the shifts by 1. For the default
    // buffer the end is 0x0c119600; its offset in the 4 MB bank is 0x119600, stored as 0x8cb00
    // beside the byte swap bit 29. LCDSADDR3 is the line width in halfwords: 0x50 is 80, or 160
    // bytes.
    gate(ClockPower::kLcd, true);
    set("DITHMODE", 0x12210);
    set("DP1_2", 0xa5a5);
    set("DP4_7", 0xba5da65);
    set("DP3_5", 0xa5a5f);
    set("DP2_3", 0xd6b);
    set("DP5_7", 0xeb7b5ed);
    set("DP3_4", 0x7dbe);
    set("DP4_5", 0x7ebdf);
    set("DP6_7", 0x7fdfbfe);
    set("REDLUT", 0);
    set("GREENLUT", 0);
    set("BLUELUT", 0);
    set("LCDCON2", 0x13cef);
    set("LCDCON3", 0);
    set("LCDSADDR1", (2U << 27) | (fb >> 1));
    set("LCDSADDR2", (1U << 29) | (((fb + kBufferSize) & ~0xffc00000U) >> 1));
    set("LCDSADDR3", 0x50);
    set("LCDCON1", 0x1c020);
    lcd_off();
  }
  void lcd_on() { set("LCDCON1", reg("LCDCON1") | 1U); }
  void lcd_off() { set("LCDCON1", reg("LCDCON1") & ~1U); }

  // The address must lie inside SDRAM, since the subtraction is not checked here.
  std::uint8_t* fb(std::uint32_t address = kFramebuffer) { return sdram.data() + (address - kSdramBase); }
  // LCD_PUTPIXEL: byte x/2 + 160y, the even pixel in the high nibble.
  void putpixel(unsigned x, unsigned y, std::uint8_t c, std::uint32_t address = kFramebuffer) {
    std::uint8_t& b = fb(address)[x / 2 + 160 * y];
    // Replaces one nibble and keeps its neighbour. For x = 5 the mask clears 0x0f and the level
    // goes in unshifted; for x = 4 it clears 0xf0 and the level moves up by 4. The level must be
    // at most 15, or an odd pixel would spill into the even one.
    b = static_cast<std::uint8_t>((b & ~(0xf0 >> (x % 2) * 4)) | (c << (1 - x % 2) * 4));
  }
  // Neighbouring pixels differ by 1 and neighbouring lines by 3, modulo 16, so swapped nibbles,
  // swapped bytes or a line shown one too low would each break the match.
  static std::uint8_t pattern(unsigned x, unsigned y) { return static_cast<std::uint8_t>((x + 3 * y) % 16); }
  void draw_pattern(std::uint32_t address = kFramebuffer) {
    for (unsigned y = 0; y < 240; ++y)
      for (unsigned x = 0; x < 320; ++x) putpixel(x, y, pattern(x, y), address);
  }
  bool shows_pattern() const {
    for (unsigned y = 0; y < 240; ++y)
      for (unsigned x = 0; x < 320; ++x)
        if (lcd.level(x, y) != pattern(x, y)) return false;
    return true;
  }
  // Level 0 is white, so a panel that is on and scans an all-zero buffer is blank by this test
  // too. Check on() as well to tell the two apart.
  bool blank() const {
    return std::all_of(lcd.levels().begin(), lcd.levels().end(), [](std::uint8_t l) { return l == 0; });
  }
  // The period is taken at the call, so set the timing registers and the clock first. The start
  // may lie anywhere in a frame: n whole periods contain n frame ends.
  void run_frames(unsigned n) { run_for(n * lcd.frame_period()); }
  static std::string hash_in(const std::string& line) {
    const auto at = line.find("\"hash\":\"");
    return at == std::string::npos ? "" : line.substr(at + 8, 16);
  }

  // Declared ahead of lcd, whose callback uses both members, so they are built before it and
  // destroyed after it.
  std::vector<std::uint8_t> sdram = std::vector<std::uint8_t>(kSdramSize);
  bool sdram_usable = true;
  LcdController lcd{ctx, wires(chip_block("lcd")), [this](std::uint32_t address, std::size_t size) -> const std::uint8_t* {
                      const std::uint32_t offset = address - kSdramBase;
                      // The order of the tests keeps the unsigned arithmetic valid: an address
                      // below the base would wrap to a huge offset, and size is compared with the
                      // space left because offset + size could overflow.
                      if (!sdram_usable || address < kSdramBase || offset > kSdramSize || size > kSdramSize - offset)
                        return nullptr;
                      return sdram.data() + offset;
                    }};
};

TEST_F(LcdTest, SixteenGreyFramebufferShowsPixelForPixelAndInThePng) {
  draw_pattern();
  lcd_init();
  lcd_on();
  run_frames(1);
  ASSERT_TRUE(lcd.on());
  EXPECT_TRUE(shows_pattern());

  // The process id keeps test processes that run at the same time from writing the same file.
  const auto file =
      std::filesystem::path(::testing::TempDir()) / ("lcd_sixteen_greys_" + std::to_string(::getpid()) + ".png");
  write_png(file, GreyImage(320, 240, lcd.levels()));
  const GreyImage png = read_png(file, 320, 240);
  for (unsigned y = 0; y < 240; ++y)
    for (unsigned x = 0; x < 320; ++x) ASSERT_EQ(png.at(x, y), pattern(x, y)) << x << "," << y;
}

// Four bytes 12 34 56 78 at the start of the buffer: with the byte swap (the firmware's setting)
// the lowest address shows first; without it each word shows from its highest byte down. In each
// byte the high nibble is the left pixel.
TEST_F(LcdTest, ByteSwapAndNibbleOrder) {
  const struct {
    bool bswp;
    std::array<std::uint8_t, 8> levels;
  } cases[] = {{true, {1, 2, 3, 4, 5, 6, 7, 8}}, {false, {7, 8, 5, 6, 3, 4, 1, 2}}};
  // The four bytes form the little-endian word 0x78563412. Read from its highest byte down, it
  // gives 78 56 34 12, the second row of levels.
  for (const auto& c : cases) {
    const std::uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78};
    std::copy(std::begin(bytes), std::end(bytes), fb());
    lcd_init();
    if (!c.bswp) set("LCDSADDR2", reg("LCDSADDR2") & ~(1U << 29));
    lcd_on();
    run_frames(1);
    for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(lcd.level(x, 0), c.levels[x]) << "bswp " << c.bswp << " x " << x;
    EXPECT_EQ(lcd.level(8, 0), 0);
    lcd_off();
  }
}

// The other grey modes: monochrome (a set bit black) and 4 levels through BLUELUT; and the
// inverted video data.
TEST_F(LcdTest, MonochromeFourGreyAndInvertedData) {
  // The page width keeps 320 pixels a line: 20 halfwords at 1 bit, 40 at 2 bits, 80 at 4 bits. In
  // the 4 grey case 0x1b holds the pixels 0, 1, 2, 3, and each picks a nibble of BLUELUT 0xf950
  // from the low end: 0, 5, 9, 15.
  const struct {
    const char* name;
    std::uint32_t modesel, pagewidth, bluelut, lcdcon1_extra;
    std::uint8_t byte;
    std::vector<std::uint8_t> levels;
  } cases[] = {
      {"mono", 0, 20, 0, 0, 0xa5, {15, 0, 15, 0, 0, 15, 0, 15}},
      {"4 grey", 1, 40, 0xf950, 0, 0x1b, {0, 5, 9, 15}},
      {"16 grey inverted", 2, 80, 0, 1U << 1, 0x0f, {15, 0}},
  };
  for (const auto& c : cases) {
    fb()[0] = c.byte;
    lcd_init();
    set("BLUELUT", c.bluelut);
    set("LCDSADDR1", (c.modesel << 27) | (kFramebuffer >> 1));
    set("LCDSADDR2", (1U << 29) | ((kFramebuffer + c.pagewidth * 2 * 240) & 0x3fffff) >> 1);
    set("LCDSADDR3", c.pagewidth);
    set("LCDCON1", 0x1c020 | c.lcdcon1_extra);
    lcd_on();
    run_frames(1);
    for (unsigned x = 0; x < c.levels.size(); ++x) EXPECT_EQ(lcd.level(x, 0), c.levels[x]) << c.name << " x " << x;
    // The last pixel comes from a zero byte, so it also shows that the mode reaches the end of the
    // frame: 0 as stored, 15 when inverted.
    EXPECT_EQ(lcd.level(319, 239), c.lcdcon1_extra ? 15 : 0) << c.name;
    lcd_off();
  }
  // The message is evaluated only on failure, when the list has an entry to index.
  EXPECT_TRUE(log_of("guest-error").empty()) << log_of("guest-error")[0];
}

TEST_F(LcdTest, FramePeriodFollowsTimingRegistersAndClock) {
  lcd_init();
  EXPECT_EQ(lcd.frame_period(), kFirmwareFrame);
  lcd_on();
  run_for(kFirmwareFrame - 1);
  EXPECT_EQ(lcd.frames(), 0u);
  EXPECT_FALSE(lcd.on()) << "the panel shows from the end of the first frame";
  run_for(1);
  EXPECT_EQ(lcd.frames(), 1u);
  EXPECT_TRUE(lcd.on());
  EXPECT_EQ(reg("LCDCON1") >> 22, 239u) << "LINECNT at the start of a frame";
  run_for(kFirmwareFrame / 2);
  // Half a frame is 120 lines, and the counter runs down from 239: 239 - 120 = 119.
  EXPECT_EQ(reg("LCDCON1") >> 22, 119u) << "LINECNT halfway";
  run_until(sec(1));
  // 1 s / 16.83 ms = 59.4, so 59 whole frames have ended.
  EXPECT_EQ(lcd.frames(), 59u);

  // The expected periods follow from the register fields. WLH 3 and WDLY 2 stand for 16 and 12
  // clocks, LINEBLANK counts in units of 8 clocks (10 gives 80), and LINEVAL is the line count
  // less one. ENVID is clear in each LCDCON1 value here, so frame_period() must work from the
  // registers without a running scan.
  const struct {
    const char* name;
    std::uint32_t lcdcon1, lcdcon2;
    bool pll;
    Picos period;
  } cases[] = {
      {"firmware", 0x1c020, 0x13cef, true, kFirmwareFrame},
      {"firmware at 8 MHz", 0x1c020, 0x13cef, false, kFirmwareFrame * 8},
      {"WLH 16, WDLY 12, LINEBLANK 10", 0x1c020 | 3U << 10 | 2U << 8, 0x13cef | 10U << 21, true,
       240ULL * (4480 + 16 + 12 + 80) * 15'625},
      {"CLKVAL 10, LINEVAL 99", 0x0a020, 0x13c63, true, 100ULL * (80 * 20 + 8) * 15'625},
  };
  for (const auto& c : cases) {
    if (c.pll) set_pll_64mhz();
    else clocks.write(0x8, 0x20, 4);  // CLKSLOW: PLL off, the 8 MHz input clock
    set("LCDCON1", c.lcdcon1);
    set("LCDCON2", c.lcdcon2);
    EXPECT_EQ(lcd.frame_period(), c.period) << c.name;
    // Leaves slow mode, so that the next case starts from the PLL clock again.
    clocks.write(0x8, 0, 4);
  }
}

TEST_F(LcdTest, BlankWhileEnvidClearOrLcdClockOff) {
  draw_pattern();
  lcd_init();
  run_for(ms(100));
  EXPECT_FALSE(lcd.on());
  EXPECT_TRUE(blank());
  EXPECT_EQ(lcd.frames(), 0u) << "no frames scanned while ENVID is clear";

  lcd_on();
  run_frames(1);
  ASSERT_TRUE(lcd.on());
  EXPECT_TRUE(shows_pattern());

  gate(ClockPower::kLcd, false);
  EXPECT_FALSE(lcd.on()) << "blank as soon as the LCD clock stops";
  EXPECT_TRUE(blank());
  const auto frames = lcd.frames();
  run_for(ms(100));
  EXPECT_EQ(lcd.frames(), frames);
  EXPECT_TRUE(blank());

  // ENVID stayed set while the clock was off, so the scan resumes without another lcd_on().
  gate(ClockPower::kLcd, true);
  run_frames(1);
  EXPECT_TRUE(lcd.on());
  EXPECT_TRUE(shows_pattern());

  lcd_off();
  EXPECT_FALSE(lcd.on());
  EXPECT_TRUE(blank());
  lcd_on();
  run_frames(1);
  lcd.reset();
  EXPECT_FALSE(lcd.on()) << "reset clears ENVID";
  EXPECT_TRUE(blank());
  EXPECT_EQ(reg("LCDCON1"), 0u);

  const auto records = log_of("lcd");
  // Three on/off pairs: ended by the clock gate, by clearing ENVID and by reset. Even entries are
  // therefore "on" and odd ones "off".
  ASSERT_EQ(records.size(), 6u);
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_NE(records[i].find(i % 2 ? "\"on\":false" : "\"on\":true"), std::string::npos) << records[i];
}

TEST_F(LcdTest, DrawingDuringAFrameShowsAtTheNextFrameEnd) {
  lcd_init();
  lcd_on();
  run_frames(1);
  ASSERT_TRUE(lcd.on());
  run_for(kFirmwareFrame / 2);
  putpixel(5, 7, 15);
  EXPECT_EQ(lcd.level(5, 7), 0);
  run_for(kFirmwareFrame / 2 - 1);
  EXPECT_EQ(lcd.level(5, 7), 0) << "still the frame latched before the change";
  run_for(1);
  EXPECT_EQ(lcd.level(5, 7), 15);
  // Pixels 4 and 5 share a byte, so this catches a level that lands in the wrong nibble.
  EXPECT_EQ(lcd.level(4, 7), 0);
}

TEST_F(LcdTest, MisplacedFramebufferIsAGuestErrorAndShowsBlank) {
  const struct {
    const char* name;
    std::uint32_t fb;
    bool usable;
    std::uint32_t lcdbasel_skew;
    const char* reg;
    const char* what;
  } cases[] = {
      {"across 4 MB", 0x0c3ff000, true, 0, "LCDSADDR1", "crosses a 4 MB boundary"},
      {"in ROM", 0x00010000, true, 0, "LCDSADDR1", "not in usable SDRAM"},
      {"SDRAM not set up", kFramebuffer, false, 0, "LCDSADDR1", "not in usable SDRAM"},
      {"LCDBASEL short", kFramebuffer, true, 0x100, "LCDSADDR2", "not the end of the frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = log_of("guest-error").size();
    sdram_usable = c.usable;
    // Draws the pattern where the buffer fits in SDRAM, so that a blank panel means the controller
    // refused it and not that memory was empty. The ROM case is skipped because fb() would point
    // outside the vector.
    if (c.fb >= kSdramBase && c.fb + kBufferSize <= kSdramBase + kSdramSize) draw_pattern(c.fb);
    lcd_init(c.fb);
    set("LCDSADDR2", reg("LCDSADDR2") - c.lcdbasel_skew);
    lcd_on();
    run_frames(10);
    EXPECT_TRUE(lcd.on());
    EXPECT_TRUE(blank());
    const auto errors = log_of("guest-error");
    ASSERT_EQ(errors.size(), before + 1) << "logged once, not every frame";
    EXPECT_NE(errors.back().find(std::string("\"register\":\"") + c.reg + "\""), std::string::npos) << errors.back();
    EXPECT_NE(errors.back().find(c.what), std::string::npos) << errors.back();
    if (!c.usable) {
      sdram_usable = true;
      run_frames(1);
      EXPECT_TRUE(shows_pattern()) << "shows once the memory controller makes SDRAM usable";
      EXPECT_EQ(log_of("guest-error").size(), before + 1);
    }
    lcd_off();
    // Clears the patterns left at both buffer addresses before the next case.
    std::fill(sdram.begin(), sdram.end(), 0);
  }
}

TEST_F(LcdTest, LogsPanelChangesAndAStableScreenHashOncePerChange) {
  lcd_init();
  lcd_on();
  run_frames(1);
  ASSERT_EQ(log_of("lcd").size(), 1u);
  // Log times are in nanoseconds: 16,830,000 is the end of the first frame.
  EXPECT_NE(log_of("lcd")[0].find("\"t\":16830000,"), std::string::npos) << log_of("lcd")[0];
  EXPECT_TRUE(log_of("screen").empty()) << "a white screen shown on a blank panel is no change";

  draw_pattern();
  run_frames(10);
  auto screens = log_of("screen");
  ASSERT_EQ(screens.size(), 1u) << "a still image is logged once";
  const std::string pattern_hash = hash_in(screens[0]);
  EXPECT_TRUE(std::regex_match(pattern_hash, std::regex("[0-9a-f]{16}"))) << screens[0];

  // Two changes in one frame are one new image.
  run_for(kFirmwareFrame / 3);
  // The two pixels sit in the first and last line, and both differ from the pattern, which has 0
  // and 12 there.
  putpixel(0, 0, 15);
  putpixel(319, 239, 15);
  run_frames(1);
  screens = log_of("screen");
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_NE(hash_in(screens[1]), pattern_hash);

  draw_pattern();
  run_frames(1);
  screens = log_of("screen");
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(hash_in(screens[2]), pattern_hash) << "the same image, the same hash";

  lcd_off();
  ASSERT_EQ(log_of("lcd").size(), 2u);
  EXPECT_NE(log_of("lcd")[1].find("\"on\":false"), std::string::npos);
  screens = log_of("screen");
  ASSERT_EQ(screens.size(), 4u) << "the blank panel is a new image";
  const std::array<std::uint8_t, 320 * 240> white{};
  char white_hash[17];
  std::snprintf(white_hash, sizeof white_hash, "%016llx",
                static_cast<unsigned long long>(LcdController::hash_of(white)));
  EXPECT_EQ(hash_in(screens[3]), white_hash);
}

TEST_F(LcdTest, ChangesOfSomeLinesShowAndHashAsTheWholeImage) {
  // The shown image and each logged hash against the framebuffer as drawn, for changes at the
  // top, the bottom, one line, adjacent lines and back; and after the panel was blank.
  std::array<std::uint8_t, 320 * 240> expected{};
  // Every change goes to the framebuffer and to `expected` alike. A direct putpixel() here would
  // make the two disagree.
  auto draw = [&](unsigned x, unsigned y, std::uint8_t c) {
    putpixel(x, y, c);
    expected[y * 320 + x] = c;
  };
  auto expect_shown = [&](const char* what) {
    SCOPED_TRACE(what);
    run_frames(2);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), lcd.levels().begin()));
    const auto screens = log_of("screen");
    ASSERT_FALSE(screens.empty());
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(LcdController::hash_of(expected)));
    // The logged hash must equal one computed over the whole expected image, however few lines
    // changed since the last frame.
    EXPECT_EQ(hash_in(screens.back()), hash);
  };
  lcd_init();
  lcd_on();
  for (unsigned x = 0; x < 320; ++x) draw(x, 100, 9);
  expect_shown("one line in the middle");
  draw(319, 239, 15);
  expect_shown("the last pixel");
  draw(0, 0, 4);
  expect_shown("the first pixel");
  for (unsigned y = 150; y < 153; ++y) draw(7 + y, y, 1);
  draw(5, 150, 3);
  expect_shown("three adjacent lines");
  for (unsigned x = 0; x < 320; ++x) draw(x, 100, 0);
  expect_shown("the middle line white again");
  const std::size_t logged = log_of("screen").size();
  lcd_off();
  lcd_on();
  draw(200, 200, 6);
  expect_shown("drawn again after a blank panel");
  EXPECT_EQ(log_of("screen").size(), logged + 2) << "the blank panel and the image drawn";
}

}  // namespace
}  // namespace ev40::test
