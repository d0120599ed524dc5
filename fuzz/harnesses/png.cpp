// The PNG reader: reference pictures named by expect-screen steps, read from a file, then
// compared with a screen as a step compares them.
#include <cstdint>

#include "core/errors.h"
#include "fuzz_support.h"
#include "frontend/scenario/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::write_scratch("reference.png", data, size);
  try {
    const ev40::GreyImage image = ev40::read_png(path);
    if (image.levels.size() != std::size_t{image.width} * image.height) __builtin_trap();
    // A picture read back must compare equal with itself, and its PNG must read back the same.
    if (ev40::compare(image, image).differing != 0) __builtin_trap();
    if (image.width && image.height && image.levels.size() <= 320 * 240) {
      const std::string png = ev40::png_bytes(image);
      const std::string again = fuzz::write_scratch("again.png", reinterpret_cast<const std::uint8_t*>(png.data()),
                                                    png.size());
      if (!(ev40::read_png(again) == image)) __builtin_trap();
    }
  } catch (const ev40::InputError&) {
  }
  return 0;
}
