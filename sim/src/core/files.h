// Output files written whole: a temporary file beside the target, renamed over it once complete,
// so that a reader never finds one half-written.
#pragma once

#include <string>
#include <string_view>

namespace ev40 {

// Writes `bytes` to `path` atomically; false (and nothing left behind) if it cannot.
bool write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace ev40
