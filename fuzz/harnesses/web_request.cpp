// The board page's request handling: the bytes a connection sends (request lines, headers, bodies,
// several requests in a row), delimited and refused as the server thread does (scan_request) and
// answered by the real routes and checks (WebRoutes), without a socket. "@PORT@" in an input
// stands for the routes' port, so that the seeds' Host and Origin headers can name this server.
#include <cstdint>
#include <string>
#include <string_view>

#include "frontend/hostio/web_server.h"

namespace {

constexpr std::uint16_t kPort = 8040;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ev40::WebRoutes routes(kPort);
  std::string requests(reinterpret_cast<const char*>(data), size);
  const std::string port = std::to_string(kPort);
  for (std::size_t at = requests.find("@PORT@"); at != std::string::npos; at = requests.find("@PORT@", at))
    requests.replace(at, 6, port), at += port.size();
  std::string_view rest = requests;
  while (!rest.empty()) {
    const ev40::RequestScan scan = ev40::scan_request(rest);
    if (scan.kind != ev40::RequestScan::kComplete) {
      // Incomplete (the server waits for more) or refused with its status: the connection ends.
      if (scan.kind == ev40::RequestScan::kRefused && (scan.status < 400 || scan.status > 499)) __builtin_trap();
      break;
    }
    if (scan.size == 0 || scan.size > rest.size()) __builtin_trap();
    const ev40::WebAnswer answer = routes.answer(rest.substr(0, scan.size));
    if (!answer.event_stream && !answer.bytes.starts_with("HTTP/1.1 ")) __builtin_trap();
    rest.remove_prefix(scan.size);
  }
  return 0;
}
