#include "frontend/picture.h"

#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "core/elf.h"
#include "core/errors.h"

namespace ev40 {

namespace {

// libpng reports errors by longjmp to the setjmp of the function that called it. The functions
// below keep every C++ object they own outside the jump (declared before setjmp) and free the
// libpng state on both paths; the message is copied here before the jump.
struct PngError {
  char message[200] = "";
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp msg) {
  auto* e = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(e->message, sizeof e->message, "%s", msg);
  png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

struct MemorySource {
  const std::uint8_t* data;
  std::size_t size, pos;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<MemorySource*>(png_get_io_ptr(png));
  if (n > src->size - src->pos) png_error(png, "the file ends early");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

constexpr std::size_t kMaxPixels = 64U << 20;

struct Decoded {
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  std::vector<std::uint8_t> pixels;  // only for 8-bit grey
  std::vector<png_bytep> rows;
  PngError error;
};

// Decodes `file`; false with d.error set on a damaged file. Other formats than 8-bit grey stop
// after the header (d.depth and d.colour say what they are).
bool decode_png(const std::vector<std::uint8_t>& file, Decoded& d) {
  if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) {
    std::snprintf(d.error.message, sizeof d.error.message, "not a PNG file");
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d.error, on_png_error, on_png_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  MemorySource src{file.data(), file.size(), 0};
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, read_from_memory);
  png_read_info(png, info);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  d.depth = png_get_bit_depth(png, info);
  d.colour = png_get_color_type(png, info);
  if (d.depth == 8 && d.colour == PNG_COLOR_TYPE_GRAY) {
    if (std::size_t{d.width} * d.height > kMaxPixels) png_error(png, "image too large");
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    d.pixels.resize(std::size_t{d.width} * d.height);
    d.rows.resize(d.height);
    for (png_uint_32 y = 0; y < d.height; ++y) d.rows[y] = d.pixels.data() + std::size_t{y} * d.width;
    png_read_image(png, d.rows.data());
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::string describe_format(int depth, int colour) {
  const char* kind = "unknown";
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY: kind = "grey"; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: kind = "grey+alpha"; break;
    case PNG_COLOR_TYPE_RGB: kind = "RGB"; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: kind = "RGBA"; break;
    case PNG_COLOR_TYPE_PALETTE: kind = "palette"; break;
    default: break;
  }
  return std::to_string(depth) + "-bit " + kind;
}

// Writes `image` to the open `fp`; false with `error` set if libpng fails.
bool encode_png(std::FILE* fp, const GreyImage& image, const std::vector<std::uint8_t>& shades, PngError& error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < image.height; ++y)
    png_write_row(png, shades.data() + std::size_t{y} * image.width);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string region_text(const Region& r) {
  return "[" + std::to_string(r.x0) + ", " + std::to_string(r.y0) + ", " + std::to_string(r.x1) + ", " +
         std::to_string(r.y1) + ")";
}

Region checked_region(const GreyImage& image, std::optional<Region> region) {
  if (!region) return {0, 0, image.width, image.height};
  const Region r = *region;
  if (r.x0 >= r.x1 || r.y0 >= r.y1 || r.x1 > image.width || r.y1 > image.height)
    throw InputError("region " + region_text(r) + " is empty or not inside the " + std::to_string(image.width) +
                     "x" + std::to_string(image.height) + " screen");
  return r;
}

bool ink(const GreyImage& s, unsigned x, unsigned y) { return s.at(x, y) != 0; }

// The glyph rows drawn in the cell at (x, y), or nullopt if the cell is outside the image or (at
// size 2) not made of whole 2x2 blocks.
std::optional<std::array<std::uint8_t, 16>> cell_rows(const GreyImage& s, unsigned x, unsigned y, unsigned size) {
  const unsigned w = Font::kWidth * size, h = Font::kHeight * size;
  if (x > s.width || y > s.height || s.width - x < w || s.height - y < h) return std::nullopt;
  std::array<std::uint8_t, 16> rows{};
  for (unsigned k = 0; k < Font::kHeight; ++k) {
    for (unsigned j = 0; j < Font::kWidth; ++j) {
      const unsigned px = x + j * size, py = y + k * size;
      const bool on = ink(s, px, py);
      for (unsigned dy = 0; dy < size; ++dy)
        for (unsigned dx = 0; dx < size; ++dx)
          if (ink(s, px + dx, py + dy) != on) return std::nullopt;
      if (on) rows[k] |= static_cast<std::uint8_t>(0x80U >> j);
    }
  }
  return rows;
}

// A glyph row at `size`: at size 2 every bit doubled (bit 7 -> bits 15 and 14, ...).
std::uint16_t scaled_row(std::uint8_t row, unsigned size) {
  if (size == 1) return row;
  std::uint16_t out = 0;
  for (unsigned b = 0; b < 8; ++b)
    if (row & (1U << b)) out |= static_cast<std::uint16_t>(3U << (2 * b));
  return out;
}

void check_size(unsigned size) {
  if (size != 1 && size != 2) throw InputError("text size " + std::to_string(size) + ": 1 or 2");
}

}  // namespace

namespace {
std::vector<std::uint8_t> shades_of(const GreyImage& image) {
  std::vector<std::uint8_t> shades(image.levels.size());
  for (std::size_t i = 0; i < shades.size(); ++i) shades[i] = shade_of(image.levels[i] & 0xf);
  return shades;
}
}  // namespace

std::string png_bytes(const GreyImage& image) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* fp = ::open_memstream(&buffer, &size);
  if (!fp) throw EmulationFault("cannot encode a picture: out of memory");
  PngError error;
  const bool ok = encode_png(fp, image, shades_of(image), error);
  std::fclose(fp);
  std::string out = ok ? std::string(buffer, size) : std::string();
  std::free(buffer);
  if (!ok) throw EmulationFault(std::string("cannot encode a picture: ") + error.message);
  return out;
}

void write_png(const std::filesystem::path& file, const GreyImage& image) {
  const std::vector<std::uint8_t> shades = shades_of(image);
  std::FILE* fp = std::fopen(file.c_str(), "wb");
  if (!fp) throw InputError(file.string() + ": cannot write the picture: " + std::strerror(errno));
  PngError error;
  const bool ok = encode_png(fp, image, shades, error);
  const bool closed = std::fclose(fp) == 0;
  if (!ok || !closed) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    throw InputError(file.string() + ": cannot write the picture" + (error.message[0] ? std::string(": ") + error.message : ""));
  }
}

namespace {
constexpr std::size_t kMaxPictureFile = 16U << 20;  // a picture of the panel is a few KB
}  // namespace

GreyImage read_png(const std::filesystem::path& file) {
  const std::string name = file.string();
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (!std::filesystem::exists(status)) throw InputError(name + ": no such picture");
  if (std::filesystem::is_directory(status)) throw InputError(name + ": is a folder, not a picture");
  // A FIFO, a device or a huge file is refused before anything is read.
  const std::vector<std::uint8_t> bytes = read_file(name, kMaxPictureFile);

  Decoded d;
  if (!decode_png(bytes, d)) throw InputError(name + ": not a readable PNG (" + d.error.message + ")");
  if (d.depth != 8 || d.colour != PNG_COLOR_TYPE_GRAY)
    throw InputError(name + (d.depth == 8 ? ": an " : ": a ") + describe_format(d.depth, d.colour) +
                     " PNG; pictures of the panel are 8-bit grey");
  GreyImage image(d.width, d.height);
  for (std::size_t i = 0; i < d.pixels.size(); ++i) {
    const unsigned shade = d.pixels[i];
    if ((255 - shade) % 17 != 0)
      throw InputError(name + ": shade " + std::to_string(shade) + " at (" + std::to_string(i % d.width) + ", " +
                       std::to_string(i / d.width) + ") is none of the 16 grey levels (255 - 17 * level)");
    image.levels[i] = static_cast<std::uint8_t>((255 - shade) / 17);
  }
  return image;
}

GreyImage read_png(const std::filesystem::path& file, unsigned width, unsigned height) {
  GreyImage image = read_png(file);
  if (image.width != width || image.height != height)
    throw InputError(file.string() + ": a " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " picture; the screen is " + std::to_string(width) + "x" + std::to_string(height));
  return image;
}

Comparison compare(const GreyImage& actual, const GreyImage& expected, std::optional<Region> region) {
  if (actual.width != expected.width || actual.height != expected.height)
    throw InputError("pictures of different sizes: " + std::to_string(actual.width) + "x" +
                     std::to_string(actual.height) + " and " + std::to_string(expected.width) + "x" +
                     std::to_string(expected.height));
  const Region r = checked_region(actual, region);
  Comparison c;
  for (unsigned y = r.y0; y < r.y1; ++y)
    for (unsigned x = r.x0; x < r.x1; ++x)
      if (actual.at(x, y) != expected.at(x, y)) {
        if (!c.first) c.first = Point{x, y};
        ++c.differing;
      }
  return c;
}

std::filesystem::path actual_file_for(const std::filesystem::path& reference) {
  return std::filesystem::path(reference).replace_extension(".actual.png");
}

std::filesystem::path diff_file_for(const std::filesystem::path& reference) {
  return std::filesystem::path(reference).replace_extension(".diff.png");
}

GreyImage difference_image(const GreyImage& actual, const GreyImage& expected, std::optional<Region> region) {
  const Region r = checked_region(actual, region);
  GreyImage diff(expected.width, expected.height);
  for (unsigned y = r.y0; y < r.y1; ++y)
    for (unsigned x = r.x0; x < r.x1; ++x)
      diff.set(x, y, actual.at(x, y) != expected.at(x, y) ? 15 : static_cast<std::uint8_t>(expected.at(x, y) * 4 / 15));
  return diff;
}

ScreenCheck check_screen(const GreyImage& actual, const std::filesystem::path& reference,
                         std::optional<Region> region) {
  const GreyImage expected = read_png(reference, actual.width, actual.height);
  const Comparison c = compare(actual, expected, region);
  if (c.differing == 0) return {true, {}};
  const auto actual_file = actual_file_for(reference), diff_file = diff_file_for(reference);
  write_png(actual_file, actual);
  write_png(diff_file, difference_image(actual, expected, region));
  const Point p = *c.first;
  std::string msg = "screen differs from " + reference.string() + " in " + std::to_string(c.differing) +
                    (c.differing == 1 ? " pixel" : " pixels");
  if (region) msg += " of region " + region_text(*region);
  msg += "; first at (" + std::to_string(p.x) + ", " + std::to_string(p.y) + "): level " +
         std::to_string(actual.at(p.x, p.y)) + ", expected " + std::to_string(expected.at(p.x, p.y)) +
         "; wrote " + actual_file.string() + " and " + diff_file.string();
  return {false, msg};
}

Font::Font(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {
  if (bytes.size() != kBytes)
    throw InputError("a font of " + std::to_string(bytes.size()) + " bytes; the 8x16 font is 4096");
}

std::optional<char> Font::code_of(std::span<const std::uint8_t, 16> rows) const {
  const auto matches = [&](unsigned c) { return std::equal(rows.begin(), rows.end(), glyph(static_cast<unsigned char>(c)).begin()); };
  if (matches(' ')) return ' ';
  for (unsigned c = 0; c < 256; ++c)
    if (matches(c)) return static_cast<char>(c);
  return std::nullopt;
}

std::string read_text(const GreyImage& screen, const Font& font, unsigned x, unsigned y, std::size_t cells,
                      unsigned size) {
  check_size(size);
  std::string out;
  for (std::size_t i = 0; i < cells; ++i) {
    const std::uint64_t cx = x + std::uint64_t{i} * Font::kWidth * size;
    const auto rows = cx <= screen.width ? cell_rows(screen, static_cast<unsigned>(cx), y, size) : std::nullopt;
    const auto code = rows ? font.code_of(*rows) : std::nullopt;
    out += code ? *code : '?';
  }
  return out;
}

std::optional<Point> find_text(const GreyImage& screen, const Font& font, std::string_view text, unsigned size) {
  check_size(size);
  if (text.empty()) return Point{0, 0};
  const unsigned cw = Font::kWidth * size, ch = Font::kHeight * size;
  if (screen.height < ch || text.size() > screen.width / cw) return std::nullopt;
  // ink[y][x]: the cw pixels from x to the right in row y, x in the most significant bit.
  std::vector<std::uint16_t> ink_run(screen.levels.size());
  for (unsigned y = 0; y < screen.height; ++y) {
    std::uint32_t acc = 0;
    for (unsigned x = screen.width; x-- > 0;) {
      acc = (acc >> 1) | (ink(screen, x, y) ? 1U << (cw - 1) : 0U);
      ink_run[std::size_t{y} * screen.width + x] = static_cast<std::uint16_t>(acc);
    }
  }
  // The expected rows of every character of the text at this size.
  std::vector<std::array<std::uint16_t, 32>> expected(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto g = font.glyph(static_cast<unsigned char>(text[i]));
    for (unsigned k = 0; k < ch; ++k) expected[i][k] = scaled_row(g[k / size], size);
  }
  const unsigned span = static_cast<unsigned>(text.size()) * cw;
  for (unsigned y = 0; y + ch <= screen.height; ++y)
    for (unsigned x = 0; x + span <= screen.width; ++x) {
      bool found = true;
      for (std::size_t i = 0; found && i < text.size(); ++i)
        for (unsigned k = 0; found && k < ch; ++k)
          found = ink_run[std::size_t{y + k} * screen.width + x + i * cw] == expected[i][k];
      if (found) return Point{x, y};
    }
  return std::nullopt;
}

}  // namespace ev40
