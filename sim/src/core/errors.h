// Errors the front-end maps to exit statuses: bad usage or input (2), emulation fault (3).
#pragma once

#include <stdexcept>
#include <string>

namespace ev40 {

struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct EmulationFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace ev40
