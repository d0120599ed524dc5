// The board page (frontend/hostio/web/board.html), built into the executable at compile time.
#pragma once

#include <string_view>

namespace ev40 {
extern const std::string_view kWebPage;
}
