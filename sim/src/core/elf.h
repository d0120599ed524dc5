// Reads a little-endian ARM ELF32 executable: its flat image (from the lowest loaded address to
// the end of the last initialised section), its entry point and its symbols.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ev40 {

struct ElfSymbol {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

struct ElfImage {
  std::uint32_t base = 0;   // address of flat[0]
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> flat;
  std::map<std::string, ElfSymbol, std::less<>> symbols;

  std::optional<ElfSymbol> symbol(std::string_view name) const;
};

// Throws InputError with the file name and what is wrong.
ElfImage load_elf(const std::string& path);
ElfImage parse_elf(const std::vector<std::uint8_t>& bytes, const std::string& what);

// Reads a whole file; throws InputError if it cannot.
std::vector<std::uint8_t> read_file(const std::string& path);

}  // namespace ev40
