// Pictures of the panel: grey images of levels 0 (white) .. 15 (black), 8-bit grey PNG files
// (shade = 255 - 17 * level), exact comparison with a reference, and reading text off the screen
// with the firmware's own 8x16 font.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ev40 {

struct Point {
  unsigned x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Half-open rectangle [x0, x1) x [y0, y1).
struct Region {
  unsigned x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct GreyImage {
  GreyImage() = default;
  GreyImage(unsigned w, unsigned h) : width(w), height(h), levels(std::size_t{w} * h, 0) {}
  GreyImage(unsigned w, unsigned h, std::span<const std::uint8_t> l) : width(w), height(h), levels(l.begin(), l.end()) {}

  std::uint8_t at(unsigned x, unsigned y) const { return levels[std::size_t{y} * width + x]; }
  void set(unsigned x, unsigned y, std::uint8_t level) { levels[std::size_t{y} * width + x] = level; }
  bool operator==(const GreyImage&) const = default;

  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> levels;  // row 0 first, one level per pixel
};

constexpr std::uint8_t shade_of(std::uint8_t level) { return static_cast<std::uint8_t>(255 - 17 * level); }

// Writes `image` as an 8-bit grey PNG. Throws InputError naming the file if it cannot be written.
// The same PNG, in memory (for the board page).
std::string png_bytes(const GreyImage& image);
void write_png(const std::filesystem::path& file, const GreyImage& image);
// Reads an 8-bit grey PNG whose shades are all 255 - 17 * level. A missing or unreadable file,
// another format or depth, a damaged file or a shade between levels is an InputError naming the file.
GreyImage read_png(const std::filesystem::path& file);
// As above, and the image must be `width` x `height`.
GreyImage read_png(const std::filesystem::path& file, unsigned width, unsigned height);

struct Comparison {
  std::size_t differing = 0;   // pixels whose levels differ
  std::optional<Point> first;  // the first of them, row by row
};

// Compares two images of the same size level by level, within `region` if given. Images of
// different sizes or a region outside them are an InputError.
Comparison compare(const GreyImage& actual, const GreyImage& expected, std::optional<Region> region = {});

// The files written beside a reference on a mismatch: ref.png -> ref.actual.png, ref.diff.png.
std::filesystem::path actual_file_for(const std::filesystem::path& reference);
std::filesystem::path diff_file_for(const std::filesystem::path& reference);

// The difference image: differing pixels black, the others a faint copy of the expected image;
// outside the region white.
GreyImage difference_image(const GreyImage& actual, const GreyImage& expected, std::optional<Region> region = {});

struct ScreenCheck {
  bool ok = false;
  std::string message;  // on a mismatch: the count, the first pixel and the two files written
};

// Compares `actual` with the reference PNG `reference` (which must have the same size). On a
// mismatch writes the actual image and the difference image beside the reference.
ScreenCheck check_screen(const GreyImage& actual, const std::filesystem::path& reference,
                         std::optional<Region> region = {});

// The firmware's 8x16 font: 256 glyphs of 16 bytes, glyph c at 16 * c, byte k = row k from the top,
// bit 7 the leftmost column, a set bit ink.
class Font {
 public:
  static constexpr std::size_t kBytes = 4096;
  static constexpr unsigned kWidth = 8, kHeight = 16;
  // Throws InputError unless `bytes` holds exactly 4096 bytes.
  explicit Font(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t, 16> glyph(unsigned char c) const {
    return std::span<const std::uint8_t, 16>(bytes_.data() + 16 * std::size_t{c}, 16);
  }
  // The code drawn as `rows`: the blank glyph reads as a space, otherwise the lowest matching code.
  std::optional<char> code_of(std::span<const std::uint8_t, 16> rows) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads `cells` characters from the cell whose top-left pixel is (x, y), advancing one cell to the
// right each: 8x16 cells at size 1, 16x32 cells of doubled font pixels at size 2. A cell matches a
// glyph when its ink pixels (any level but white) are exactly the glyph's set bits; a cell that
// matches no glyph, or lies partly outside the image, reads as '?'.
std::string read_text(const GreyImage& screen, const Font& font, unsigned x, unsigned y, std::size_t cells,
                      unsigned size = 1);

// The first position (row by row) at which `text` reads, at any x and y; nullopt if nowhere.
std::optional<Point> find_text(const GreyImage& screen, const Font& font, std::string_view text, unsigned size = 1);

}  // namespace ev40
