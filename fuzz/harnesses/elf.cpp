// The ELF reader: a file given to --elf (or a test's firmware), parsed whole, then looked up by
// symbol as the scenarios and the tests do.
#include <cstdint>
#include <vector>

#include "core/elf.h"
#include "core/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  try {
    const ev40::ElfImage elf = ev40::parse_elf(bytes, "fuzz.elf");
    for (const auto& [name, sym] : elf.symbols) {
      const auto found = elf.symbol(name);
      if (!found || found->address != sym.address) __builtin_trap();  // a name must find itself
    }
    for (const auto& [plain, mangled] : elf.plain_names) (void)elf.ambiguous(plain), (void)elf.symbol(plain);
    (void)elf.symbol("main");
  } catch (const ev40::InputError&) {
  }
  return 0;
}
