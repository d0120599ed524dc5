/*
 * Checks two layers of the picture code on small made-up images: storing and comparing grey
 * pictures of 16 levels, and reading text back out of their pixels by matching font glyphs. The
 * fixture gives each test an empty directory of its own and helpers that write PNGs through libpng
 * directly, so the reader also meets files its own writer did not make. The text tests derive from
 * that fixture, fill a font table in memory and paint cells from it, then expect the readers to
 * recover the characters, positions and ink levels. Expected values follow from the cell geometry,
 * 8x16 pixels for size 1 and 16x32 for size 2.
 */
#include "frontend/scenario/picture.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <png.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <algorithm>
#include <cstdio>

#include "core/errors.h"

namespace ev40::test {
namespace {

namespace fs = std::filesystem;

class PictureTest : public ::testing::Test {
 protected:
  PictureTest() {
    // GoogleTest sets the current test before it constructs the fixture, so the name can already
    // be read in a constructor.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps runs of the same test in parallel (other build trees) apart.
    dir = fs::path(::testing::TempDir()) / ("picture_" + std::to_string(::getpid()) + "_" + info->name());
    // Process ids are reused, so an old directory of the same name may exist. Emptying it matters
    // to checks that a file is absent, such as the one for ref.actual.png after a match. Nothing
    // removes the directory when the test ends.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }

  // Writes a PNG in any format libpng's simplified API knows (for files of the wrong kind).
  static void write_other_png(const fs::path& file, png_uint_32 format, unsigned w, unsigned h, const void* pixels) {
    // The simplified API needs the rest of the struct zeroed and the version set before any call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.format = format;
    image.width = w;
    image.height = h;
    // The first 0 keeps linear 16-bit samples as 16 bits in the file, and the second says the rows
    // are packed without padding. ASSERT_TRUE returns only from this helper, so the test itself
    // runs on after a failure here.
    ASSERT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, pixels, 0, nullptr)) << image.message;
  }
  // Writes a PNG of any colour type and depth with libpng's own writer: `rows` packed as stored,
  // `palette` RGB triples, `alpha` a tRNS chunk for them.
  static void write_raw_png(const fs::path& file, int colour, int depth, unsigned w, unsigned h,
                            std::vector<std::uint8_t> rows, std::vector<png_color> palette = {},
                            std::vector<png_byte> alpha = {}) {
    std::FILE* fp = std::fopen(file.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handlers given, libpng reports a failure in the calls below by jumping back
    // here, where setjmp then returns non-zero. The branch frees both structs and closes the file
    // before FAIL leaves the function.
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      std::fclose(fp);
      FAIL() << "libpng could not write " << file;
    }
    png_init_io(png, fp);
    // The header has to be set before the palette and the transparency, and all of them before
    // png_write_info puts them in the file.
    png_set_IHDR(png, info, w, h, depth, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!alpha.empty()) png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
    png_write_info(png, info);
    // Takes the row length from the data, so `rows` must hold exactly h equal rows, already packed
    // to the bit depth, and h must not be 0. A 16x1 picture at 4 bits needs 8 bytes.
    const std::size_t stride = rows.size() / h;
    for (unsigned y = 0; y < h; ++y) png_write_row(png, rows.data() + y * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
  }
  static void write_bytes(const fs::path& file, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a test reads it.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  static std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir;
};

// Level 0 is white (255) and level 15 black (0). Row 0 counts the levels up and row 1 counts them
// down, so every level is stored twice and a swapped row or a mirrored column would show.
TEST_F(PictureTest, PngRoundTripWithShade255Minus17TimesLevel) {
  GreyImage image(16, 2);
  for (unsigned x = 0; x < 16; ++x) {
    image.set(x, 0, static_cast<std::uint8_t>(x));
    image.set(x, 1, static_cast<std::uint8_t>(15 - x));
  }
  const auto file = dir / "levels.png";
  write_png(file, image);
  EXPECT_EQ(read_png(file), image);
  EXPECT_EQ(read_png(file, 16, 2), image);

  // The shades as any PNG reader sees them.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&png, file.c_str())) << png.message;
  // The format libpng reports here is the file's own. It is left unchanged for the read below, so
  // the 32 bytes arrive as stored, without conversion.
  EXPECT_EQ(png.format, static_cast<png_uint_32>(PNG_FORMAT_GRAY));
  std::array<std::uint8_t, 32> shades{};
  ASSERT_TRUE(png_image_finish_read(&png, nullptr, shades.data(), 0, nullptr)) << png.message;
  for (unsigned x = 0; x < 16; ++x) {
    EXPECT_EQ(shades[x], 255 - 17 * x) << x;
    // Row 1 holds level 15 - x, and 255 - 17 * (15 - x) is 17 * x.
    EXPECT_EQ(shades[16 + x], 17 * x) << x;
  }
}

TEST_F(PictureTest, BadPngInputsAreInputErrorsNamingTheFile) {
  const std::array<std::uint8_t, 4> grey{0, 17, 34, 255};
  // Three bytes a pixel: the first three pixels are black, a valid grey, and only the last one, at
  // (1, 1), has unequal channels. The error must therefore name that position.
  const std::array<std::uint8_t, 12> not_grey{0, 0, 0, 0, 0, 0, 0, 0, 0, 34, 34, 35};
  const std::array<std::uint8_t, 16> rgba{};
  const std::array<std::uint8_t, 8> grey_alpha{};
  const std::array<std::uint16_t, 4> grey16{};
  // The levels are 17 apart, so 85 and 102 are valid shades and 100 falls between them. As the
  // third of four pixels in a 2x2 picture it stands at (0, 1).
  const std::array<std::uint8_t, 4> between{0, 17, 100, 255};

  write_png(dir / "good.png", GreyImage(2, 2));
  const std::string good = read_bytes(dir / "good.png");
  // Half the file still begins with the complete 8-byte PNG signature, so this must fail as an
  // unreadable PNG, unlike text.png, which is no PNG at all.
  write_bytes(dir / "truncated.png", good.substr(0, good.size() / 2));
  write_bytes(dir / "text.png", "not a picture\n");
  fs::create_directory(dir / "folder.png");
  write_other_png(dir / "not_grey.png", PNG_FORMAT_RGB, 2, 2, not_grey.data());
  write_other_png(dir / "rgba.png", PNG_FORMAT_RGBA, 2, 2, rgba.data());
  write_raw_png(dir / "palette_colour.png", PNG_COLOR_TYPE_PALETTE, 8, 2, 1, {0, 1}, {{255, 255, 255}, {255, 0, 0}});
  write_raw_png(dir / "palette_alpha.png", PNG_COLOR_TYPE_PALETTE, 8, 2, 1, {0, 1}, {{255, 255, 255}, {0, 0, 0}}, {255, 0});
  write_other_png(dir / "grey_alpha.png", PNG_FORMAT_GA, 2, 2, grey_alpha.data());
  write_other_png(dir / "grey16.png", PNG_FORMAT_LINEAR_Y, 2, 2, grey16.data());
  write_other_png(dir / "between.png", PNG_FORMAT_GRAY, 2, 2, between.data());
  write_other_png(dir / "grey.png", PNG_FORMAT_GRAY, 2, 2, grey.data());
  EXPECT_NO_THROW(read_png(dir / "grey.png", 2, 2)) << "8-bit grey from another writer reads";

  // `what` is a part of the message the error must contain. `sized` selects the overload that also
  // demands 320x240, which good.png fails only by its size.
  const struct {
    const char* file;
    const char* what;
    bool sized;
  } cases[] = {
      {"missing.png", "no such picture", false},
      {"folder.png", "folder", false},
      {"text.png", "not a PNG", false},
      {"truncated.png", "not a readable PNG", false},
      {"not_grey.png", "colour (34, 34, 35) at (1, 1) is not a grey", false},
      {"rgba.png", "8-bit RGBA", false},
      {"palette_colour.png", "colour (255, 0, 0) at (1, 0)", false},
      {"palette_alpha.png", "palette with transparency", false},
      {"grey_alpha.png", "grey+alpha", false},
      {"grey16.png", "16-bit grey", false},
      {"between.png", "shade 100 at (0, 1)", false},
      {"good.png", "a 2x2 picture; the screen is 320x240", true},
  };
  for (const auto& c : cases) {
    const auto file = dir / c.file;
    try {
      if (c.sized) read_png(file, 320, 240);
      else read_png(file);
      // Reached only if nothing was thrown. It records the failure and lets the remaining cases
      // run, while an exception of another type passes the catch and ends the test as failed.
      ADD_FAILURE() << c.file << " was read";
    } catch (const InputError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(file.string()), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.what), std::string::npos) << msg;
    }
  }
}

// The 16 greys stored by other writers as RGB, as a palette or as grey of fewer bits read as the
// same levels.
TEST_F(PictureTest, GreysStoredAsRgbPaletteOrFewerBitsRead) {
  GreyImage expected(16, 1);
  for (unsigned x = 0; x < 16; ++x) expected.set(x, 0, static_cast<std::uint8_t>(x));
  std::vector<std::uint8_t> rgb, indices, grey4(8);
  std::vector<png_color> palette;
  for (unsigned x = 0; x < 16; ++x) {
    const auto shade = shade_of(static_cast<std::uint8_t>(x));
    rgb.insert(rgb.end(), {shade, shade, shade});
    palette.push_back({shade, shade, shade});
    indices.push_back(static_cast<std::uint8_t>(15 - x));
    // Two pixels share a byte, the left one in the high half as PNG stores them. The first two
    // shades, 255 and 238, become 15 and 14, so the first byte is 0xfe.
    grey4[x / 2] |= static_cast<std::uint8_t>((shade / 17) << (x % 2 ? 0 : 4));
  }
  // The palette runs opposite to the levels, so a reader that took an index for a level would
  // return the row mirrored.
  std::reverse(palette.begin(), palette.end());  // index 15 - x holds level x
  write_raw_png(dir / "rgb.png", PNG_COLOR_TYPE_RGB, 8, 16, 1, rgb);
  write_raw_png(dir / "palette.png", PNG_COLOR_TYPE_PALETTE, 8, 16, 1, indices, palette);
  std::vector<std::uint8_t> packed(8);
  for (unsigned x = 0; x < 16; ++x) packed[x / 2] |= static_cast<std::uint8_t>(indices[x] << (x % 2 ? 0 : 4));
  write_raw_png(dir / "palette4.png", PNG_COLOR_TYPE_PALETTE, 4, 16, 1, packed, palette);
  write_raw_png(dir / "grey4.png", PNG_COLOR_TYPE_GRAY, 4, 16, 1, grey4);
  // Two levels as 1-bit grey: black and white.
  write_raw_png(dir / "grey1.png", PNG_COLOR_TYPE_GRAY, 1, 8, 1, {0x0f});
  for (const char* file : {"rgb.png", "palette.png", "palette4.png", "grey4.png"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(read_png(dir / file, 16, 1), expected);
  }
  const GreyImage bits = read_png(dir / "grey1.png");
  // The byte 0x0f is four 0 bits, then four 1 bits, with the leftmost pixel in the top bit. In
  // 1-bit grey 0 is black, level 15, and 1 is white, level 0.
  EXPECT_EQ(bits.levels, (std::vector<std::uint8_t>{15, 15, 15, 15, 0, 0, 0, 0}));
}

TEST_F(PictureTest, ComparisonCountsWithinARegionAndWritesActualAndDiffOnAMismatch) {
  GreyImage expected(320, 240);
  for (unsigned x = 0; x < 320; ++x) expected.set(x, 120, 10);  // a grey line for context
  GreyImage actual = expected;
  actual.set(10, 5, 15);
  actual.set(200, 100, 5);
  actual.set(319, 239, 1);

  // A region is left, top, right, bottom, with right and bottom excluded: {319, 239, 320, 240} is
  // the single last pixel. The third region holds none of the three changes, so it has no first
  // point either.
  const struct {
    std::optional<Region> region;
    std::size_t differing;
    std::optional<Point> first;
  } cases[] = {
      {std::nullopt, 3, Point{10, 5}},
      {Region{100, 50, 320, 240}, 2, Point{200, 100}},
      {Region{0, 50, 100, 240}, 0, std::nullopt},
      {Region{319, 239, 320, 240}, 1, Point{319, 239}},
  };
  for (const auto& c : cases) {
    const Comparison r = compare(actual, expected, c.region);
    EXPECT_EQ(r.differing, c.differing);
    EXPECT_EQ(r.first, c.first);
  }
  // A region must lie inside the picture and must not be empty: 321 is one past the width, and
  // left 5 with right 5 covers no column. Pictures of different sizes are an error too, not a
  // mismatch.
  EXPECT_THROW(compare(actual, expected, Region{0, 0, 321, 240}), InputError);
  EXPECT_THROW(compare(actual, expected, Region{5, 5, 5, 10}), InputError);
  EXPECT_THROW(compare(actual, GreyImage(320, 200)), InputError);

  const auto reference = dir / "ref.png";
  write_png(reference, expected);
  EXPECT_TRUE(check_screen(expected, reference).ok);
  EXPECT_TRUE(check_screen(actual, reference, Region{0, 50, 100, 240}).ok);
  EXPECT_FALSE(fs::exists(dir / "ref.actual.png")) << "nothing is written for a match";

  // A mismatch is reported in the result instead of thrown. The two pictures are written beside
  // the reference, under its name with .actual and .diff put before the extension.
  const ScreenCheck check = check_screen(actual, reference);
  EXPECT_FALSE(check.ok);
  const auto actual_file = dir / "ref.actual.png", diff_file = dir / "ref.diff.png";
  for (const std::string& part : {std::string("3 pixels"), std::string("first at (10, 5): level 15, expected 0"),
                                 actual_file.string(), diff_file.string()})
    EXPECT_NE(check.message.find(part), std::string::npos) << check.message << "\nlacks: " << part;
  EXPECT_EQ(read_png(actual_file), actual);
  const GreyImage diff = read_png(diff_file, 320, 240);
  EXPECT_EQ(diff.at(10, 5), 15);
  // A differing pixel is full black whatever the size of the difference; here the levels are only
  // 5 and 0.
  EXPECT_EQ(diff.at(200, 100), 15);
  // Whole-number division: 40 / 15 gives level 2 for the grey line of level 10.
  EXPECT_EQ(diff.at(0, 120), 10 * 4 / 15) << "matching pixels a faint copy of the reference";
  EXPECT_EQ(diff.at(0, 0), 0);

  const ScreenCheck in_region = check_screen(actual, reference, Region{100, 50, 320, 240});
  EXPECT_FALSE(in_region.ok);
  EXPECT_NE(in_region.message.find("2 pixels of region [100, 50, 320, 240)"), std::string::npos) << in_region.message;
  // The second check has overwritten the diff file. Pixel (10, 5) still differs but lies outside
  // the region, so it is no longer marked.
  EXPECT_EQ(read_png(diff_file).at(10, 5), 0) << "outside the region is white";

  // Inputs that cannot be compared, a screen of another size or a missing reference, throw instead
  // of returning a failed check.
  EXPECT_THROW(check_screen(GreyImage(160, 120), reference), InputError);
  EXPECT_THROW(check_screen(actual, dir / "none.png"), InputError);
}

// A small made-up font: A, B and i, and 0xc1 drawn like A.
class TextTest : public PictureTest {
 protected:
  // A glyph is 16 bytes at 16 times its code, one byte a row from the top, with the highest bit as
  // the leftmost pixel. The 0x18 in row 3 of A inks columns 3 and 4.
  TextTest() {
    const std::array<std::uint8_t, 16> a{0, 0, 0, 0x18, 0x24, 0x42, 0x42, 0x7e, 0x42, 0x42, 0x42, 0x42, 0, 0, 0, 0};
    const std::array<std::uint8_t, 16> b{0, 0, 0, 0x7c, 0x42, 0x42, 0x7c, 0x42, 0x42, 0x42, 0x7c, 0, 0, 0, 0, 0};
    const std::array<std::uint8_t, 16> i{0, 0, 0x10, 0, 0, 0x30, 0x10, 0x10, 0x10, 0x10, 0x38, 0, 0, 0, 0, 0};
    std::copy(a.begin(), a.end(), bytes.begin() + 16 * 'A');
    std::copy(a.begin(), a.end(), bytes.begin() + 16 * 0xc1);
    std::copy(b.begin(), b.end(), bytes.begin() + 16 * 'B');
    std::copy(i.begin(), i.end(), bytes.begin() + 16 * 'i');
    // '.', '-', and a quote whose first stroke alone is the apostrophe.
    bytes[16 * '.' + 10] = bytes[16 * '.' + 11] = 0x18;
    bytes[16 * '-' + 7] = 0x7c;
    // 0x6c inks columns 1, 2, 4 and 5, and 0x60 only columns 1 and 2. The apostrophe thus fits
    // inside the quote, and a reader that settles for the first fit would get the quote wrong.
    for (unsigned k = 3; k < 6; ++k) bytes[16 * '"' + k] = 0x6c, bytes[16 * '\'' + k] = 0x60;
  }
  // lcd_putchar / lcd_putchar_x2: the whole cell rewritten, ink in `level`, the rest white.
  void draw(GreyImage& s, unsigned x, unsigned y, std::uint8_t level, std::string_view text, unsigned size) {
    // Dividing k and j by `size` repeats each font pixel as a size by size block. The cast to
    // unsigned char keeps codes such as 0xc1 from becoming a negative index where char is signed.
    // The caller must keep the cells on the screen.
    for (const char c : text) {
      for (unsigned k = 0; k < 16 * size; ++k)
        for (unsigned j = 0; j < 8 * size; ++j)
          s.set(x + j, y + k, (bytes[16 * static_cast<unsigned char>(c) + k / size] >> (7 - j / size)) & 1 ? level : 0);
      x += 8 * size;
    }
  }

  // Codes the constructor does not fill stay all zero, so a space is drawn as a blank cell that
  // erases what was there.
  std::array<std::uint8_t, 4096> bytes{};
};

TEST_F(TextTest, ReadsCellsAtBothSizes) {
  const Font font(bytes);
  GreyImage screen(320, 240);
  for (auto& l : screen.levels) l = 15;  // text erases what lay under its cells
  draw(screen, 10, 20, 15, "AB i", 1);
  draw(screen, 50, 100, 10, "iA", 2);  // any level but white is ink
  draw(screen, 304, 208, 5, "B", 2);   // the last cell of the screen
  write_png(dir / "text.png", screen);

  EXPECT_EQ(read_text(screen, font, 10, 20, 4), "AB i");
  EXPECT_EQ(read_text(screen, font, 10, 20, 5), "AB i?") << "the black background matches no glyph";
  EXPECT_EQ(read_text(screen, font, 11, 20, 1), "?") << "one pixel off the cell";
  EXPECT_EQ(read_text(screen, font, 50, 100, 2, 2), "iA");
  EXPECT_EQ(read_text(screen, font, 50, 100, 1, 1), "?") << "doubled glyphs are not 8x16 text";
  EXPECT_EQ(read_text(screen, font, 304, 208, 2, 2), "B?") << "a cell past the edge reads '?'";

  GreyImage stray = screen;
  // This is row 13 of A's cell, where the glyph is blank. Even level 1 counts as ink, so the whole
  // cell stops matching while B beside it still reads.
  stray.set(14, 33, 1);  // into the bottom of A
  EXPECT_EQ(read_text(stray, font, 10, 20, 2), "?B");
  stray = screen;
  // The dot is column 3 of row 2 in the font, doubled to x 56 and 57, y 104 and 105. Clearing one
  // of these four pixels is enough to lose the glyph.
  stray.set(57, 105, 0);  // a quarter of the doubled pixel that is i's dot
  EXPECT_EQ(read_text(stray, font, 50, 100, 2, 2), "?A");

  draw(screen, 0, 0, 15, "\xc1", 1);
  EXPECT_EQ(read_text(screen, font, 0, 0, 1), "A") << "the lowest code of a glyph drawn twice";
  EXPECT_THROW(read_text(screen, font, 0, 0, 1, 3), InputError);
}

TEST_F(TextTest, FindsTextAnywhereOnTheScreen) {
  const Font font(bytes);
  GreyImage screen(320, 240);
  draw(screen, 13, 37, 15, "AB", 1);
  draw(screen, 101, 150, 10, "iA", 2);
  draw(screen, 304, 224, 15, "i", 1);

  // A match may start inside a longer text: B is found one cell right of A, at 13 + 8 = 21. The
  // single i ends exactly at the bottom edge, 224 + 16 = 240.
  const struct {
    const char* text;
    unsigned size;
    std::optional<Point> at;
  } cases[] = {
      {"AB", 1, Point{13, 37}},
      {"B", 1, Point{21, 37}},
      {"iA", 2, Point{101, 150}},
      {"i", 1, Point{304, 224}},
      {"BA", 1, std::nullopt},
      {"iA", 1, std::nullopt},
      {"AB", 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_text(screen, font, c.text, c.size), c.at) << c.text << " size " << c.size;
  // 41 cells need 328 pixels, more than the screen is wide, and the answer is simply "not found",
  // not an error.
  EXPECT_FALSE(find_text(GreyImage(320, 240), font, std::string(41, 'A')));
}

// Pieces drawn apart read as one text, as on a menu line (number, ".- " and the item drawn by three
// calls) and in a date (day, "/", month, "/", year at 10-pixel steps).
TEST_F(TextTest, PiecesJoinAndWholeBlankCellsReadAsSpaces) {
  const Font font(bytes);
  const TextReader reader(font, 1);
  GreyImage screen(320, 240);
  draw(screen, 10, 65, 15, "A", 1);
  // A's cell ends at 18, so these pieces are 2 pixels apart and join. The dash ends at 36 and B
  // starts at 44, a gap of 8 that reads as the one space.
  draw(screen, 20, 65, 15, ".- ", 1);
  draw(screen, 44, 65, 15, "Bi", 1);
  draw(screen, 220, 20, 15, "A", 1);
  draw(screen, 240, 20, 15, "-", 1);
  draw(screen, 250, 20, 15, "A", 1);
  draw(screen, 270, 20, 15, "-", 1);
  draw(screen, 280, 20, 15, "AB", 1);
  EXPECT_TRUE(reader.shows(screen, "A.- Bi", {10, 65}));
  EXPECT_TRUE(reader.shows(screen, "A.- Bi ", {10, 65})) << "blank after the text";
  EXPECT_EQ(reader.find(screen, "A.- Bi"), (Point{10, 65}));
  EXPECT_EQ(reader.find(screen, ".- B"), (Point{20, 65}));
  EXPECT_TRUE(reader.shows(screen, "A -A -AB", {220, 20}));
  EXPECT_EQ(reader.find(screen, "A -A -AB"), (Point{220, 20}));
  // Only whole cells count as spaces: the 220 pixels before the text give 27, with 4 left over,
  // and the 24 from 296 to the right edge give 3.
  EXPECT_EQ(reader.text(reader.line(screen, 20), 0, 320).text, std::string(27, ' ') + "A -A -AB   ");

  // Between two cells: 7 blank pixels join, 8 to 15 read as one space, 16 as two.
  const struct {
    unsigned gap;
    const char* text;
  } gaps[] = {{0, "AB"}, {1, "AB"}, {7, "AB"}, {8, "A B"}, {15, "A B"}, {16, "A  B"}};
  for (const auto& g : gaps) {
    GreyImage s(320, 240);
    draw(s, 100, 100, 15, "A", 1);
    draw(s, 108 + g.gap, 100, 15, "B", 1);
    // B's cell starts at 108 + gap, so the end of the range, 116 + gap, is where that cell ends
    // and no trailing space is added.
    EXPECT_EQ(reader.text(reader.line(s, 100), 100, 116 + g.gap).text, g.text) << "gap " << g.gap;
    EXPECT_TRUE(reader.shows(s, g.text, {100, 100})) << "gap " << g.gap;
  }
}

TEST_F(TextTest, GlyphsAreFoundAtAnyPixelAndPinnedWhereAsked) {
  const Font font(bytes);
  const TextReader small(font, 1), big(font, 2);
  GreyImage screen(320, 240);
  draw(screen, 13, 37, 15, "AB", 1);
  draw(screen, 101, 151, 10, "iA", 2);
  for (unsigned x = 0; x < 320; ++x) screen.set(x, 230, 15);  // a rule across the screen, no text
  EXPECT_TRUE(small.shows(screen, "AB", {13, 37}));
  EXPECT_FALSE(small.shows(screen, "AB", {12, 37})) << "the first cell is where it is asked";
  EXPECT_FALSE(small.shows(screen, "AB", {14, 37}));
  EXPECT_FALSE(small.shows(screen, "AB", {13, 36}));
  EXPECT_TRUE(small.shows(screen, " AB", {5, 37}));
  // Gaps inside a text may be a few pixels off, but leading blanks are counted exactly: from x = 4
  // the A would have to start at 12, and it starts at 13.
  EXPECT_FALSE(small.shows(screen, " AB", {4, 37})) << "one blank cell, then the text";
  EXPECT_TRUE(small.shows(screen, "B", {21, 37}));
  EXPECT_EQ(small.find(screen, "AB"), (Point{13, 37}));
  EXPECT_TRUE(big.shows(screen, "iA", {101, 151}));
  EXPECT_EQ(big.find(screen, "iA"), (Point{101, 151}));
  EXPECT_FALSE(small.find(screen, "iA")) << "doubled glyphs are not 8x16 text";
  EXPECT_FALSE(big.find(screen, "AB"));

  // Only the lines where glyphs stand are read, not the same ink a few rows off, nor the dot of the
  // doubled i as a full stop.
  const auto lines = small.lines(screen);
  // The rule and the doubled text give the small reader no line of their own. The assertion also
  // has to stop the test here, since the elements are indexed below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].y, 37u);
  ASSERT_EQ(lines[0].pieces.size(), 2u);
  EXPECT_EQ(lines[0].pieces[1].code, 'B');
  EXPECT_EQ(lines[0].pieces[1].x, 21u);
  EXPECT_EQ(big.lines(screen).size(), 1u);
}

TEST_F(TextTest, InkThatIsNoGlyphReadsAsAQuestionMarkAndTheWidestGlyphWins) {
  const Font font(bytes);
  const TextReader reader(font, 1);
  GreyImage screen(320, 240);
  draw(screen, 10, 20, 15, "A", 1);
  for (unsigned y = 26; y < 29; ++y)
    for (unsigned x = 20; x < 23; ++x) screen.set(x, y, 15);
  draw(screen, 24, 20, 15, "B", 1);
  draw(screen, 10, 60, 15, "\"'A'", 1);
  const LineText read = reader.text(reader.line(screen, 20), 10, 48);
  EXPECT_EQ(read.text, "A?B  ");
  // Each character has its own x. The unknown ink is placed at its first column, 20, and the 16
  // blank pixels after B's cell become two spaces, at 32 and 40.
  EXPECT_EQ(read.x, (std::vector<unsigned>{10, 20, 24, 32, 40}));
  EXPECT_TRUE(reader.shows(screen, "\"'A'", {10, 60}));
  // Half a glyph is no glyph; a glyph whose cell starts left of x is read at its own x.
  GreyImage cut = screen;
  // Clears the right half of A's cell. What is left of A, in columns 11 to 13, reads as one
  // question mark and the block at 20 as another.
  for (unsigned y = 20; y < 36; ++y)
    for (unsigned x = 14; x < 18; ++x) cut.set(x, y, 0);
  EXPECT_EQ(reader.text(reader.line(cut, 20), 10, 48).text, "??B  ");
  EXPECT_FALSE(reader.shows(screen, "A", {12, 20}));
  // text() accepts a glyph that begins before the range and reports its true start, 10, whereas
  // shows() just above refuses the same glyph at 12.
  EXPECT_EQ(reader.text(reader.line(screen, 20), 12, 48).x[0], 10u);
}

TEST_F(TextTest, LevelsOfTheInkAreReadWithTheText) {
  const Font font(bytes);
  const TextReader reader(font, 2);
  GreyImage screen(320, 240);
  draw(screen, 20, 35, 15, "A", 2);
  // A's doubled cell ends at 36, so the gap of 17 pixels holds one cell of 16 and reads as one
  // space. That puts the i at index 2 of the text and of its levels.
  draw(screen, 53, 35, 10, "i", 2);
  draw(screen, 70, 35, 15, "B", 2);
  EXPECT_TRUE(reader.shows(screen, "A i", {20, 35}));
  EXPECT_TRUE(reader.shows(screen, "A", {20, 35}, 15));
  EXPECT_TRUE(reader.shows(screen, "A ", {20, 35}, 15)) << "a space has no ink";
  EXPECT_FALSE(reader.shows(screen, "A i", {20, 35}, 15));
  EXPECT_TRUE(reader.shows(screen, "i", {53, 35}, 10));
  EXPECT_FALSE(reader.shows(screen, "i", {53, 35}, 15));
  EXPECT_EQ(reader.find(screen, "i", 10), (Point{53, 35}));
  // The text itself is on the screen, but B is drawn in level 15, and every inked glyph must have
  // the level asked for.
  EXPECT_FALSE(reader.find(screen, "iB", 10));
  const LineText read = reader.text(reader.line(screen, 35), 20, 320);
  EXPECT_EQ(read.level[0], 15);
  EXPECT_EQ(read.level[2], 10);
  // The pixel belongs to the top stroke of B and stays non-white, so the shape still matches. Only
  // the level is no longer uniform, which is why the check without a level still succeeds below.
  screen.set(72, 42, 5);  // one pixel of B's ink in another grey
  EXPECT_EQ(reader.text(reader.line(screen, 35), 70, 320).level[0], kMixedInk);
  EXPECT_FALSE(reader.shows(screen, "B", {70, 35}, 15));
  EXPECT_TRUE(reader.shows(screen, "B", {70, 35}));
}

TEST_F(TextTest, NearestLinesReadMostLikeTheText) {
  const Font font(bytes);
  const TextReader reader(font, 1);
  GreyImage screen(320, 240);
  draw(screen, 10, 20, 15, "AB", 1);
  draw(screen, 40, 20, 15, "iA", 1);
  draw(screen, 30, 100, 15, "BBB", 1);
  draw(screen, 8, 150, 15, "AiB", 1);
  // Results come in order of likeness, not of place: the line at y 150 precedes the one at y 20.
  // The limit of 2 drops the third line.
  const auto lines = reader.nearest(screen, "AiAB", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "AiB");  // one edit
  EXPECT_EQ(lines[0].at, (Point{8, 150}));
  EXPECT_EQ(lines[1].text, "AB iA");  // two edits, above "BBB" (three)
  // Both pieces at y 20 form one line, since the 14 pixels between them read as one space. Its
  // position is that of its first glyph.
  EXPECT_EQ(lines[1].at, (Point{10, 20}));
  // A blank screen has no lines to offer, so the result may hold fewer than asked, even none.
  EXPECT_TRUE(reader.nearest(GreyImage(320, 240), "A").empty());
}

TEST(FontTest, IsExactly4096Bytes) {
  // One byte short of 256 glyphs of 16 rows. The size is checked when the Font is constructed,
  // before any glyph is used.
  const std::vector<std::uint8_t> short_font(4095);
  EXPECT_THROW(Font{short_font}, InputError);
}

}  // namespace
}  // namespace ev40::test
