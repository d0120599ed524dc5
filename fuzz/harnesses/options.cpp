// The command line: the input is the argument list, one argument per line (as the seeds are
// written), given to the option parser the way main() gives argv.
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  if (!args.empty() && args.back().empty()) args.pop_back();
  try {
    const ev40::Options o = ev40::parse_options(args);
    if (!o.help && !o.version && o.elf.empty() == o.rom.empty()) __builtin_trap();  // exactly one image
  } catch (const ev40::UsageError&) {
  } catch (const ev40::InputError&) {
  }
  return 0;
}
