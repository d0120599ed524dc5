// The board page's input messages (the body of POST /api/input), parsed alone.
#include <cstdint>
#include <string>
#include <string_view>

#include "frontend/hostio/web_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto in = ev40::parse_web_input(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if (in.has_value() == !error.empty()) __builtin_trap();  // an input, or a reason why not
  if (in && in->kind == ev40::WebInput::kKey && in->index > 15) __builtin_trap();
  if (in && in->kind == ev40::WebInput::kButton && in->index > 1) __builtin_trap();
  return 0;
}
