// The board page's request handling: the bytes a connection sends (request lines, headers, bodies,
// several requests in a row), answered by the real server's routes and checks without a socket.
// "@PORT@" in an input stands for the server's port, so that the seeds' Host and Origin headers
// can name this server (its port is chosen afresh in every run).
#include <cctype>
#include <cstdint>
#include <string>

#include "frontend/web_server.h"

namespace {

// Made once and never destroyed: the fuzzer's exit does not wait for the server's threads.
ev40::WebServer& server() {
  static ev40::WebServer* s = [] {
    auto* made = new ev40::WebServer(0);
    // A frame to send: an event stream then has its first message at once.
    static std::uint8_t levels[ev40::WebServer::kWidth * ev40::WebServer::kHeight] = {};
    made->publish_frame(levels);
    made->publish_console("Booting up system...\n");
    return made;
  }();
  return *s;
}

// The event stream holds its connection until the peer goes, writing only every 10 s once idle:
// each such input would take 10 s. Inputs that name it (however escaped) are left out.
bool asks_for_events(const std::string& requests) {
  std::string decoded;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i] == '%' && i + 2 < requests.size() && std::isxdigit(static_cast<unsigned char>(requests[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(requests[i + 2]))) {
      decoded += static_cast<char>(std::stoi(requests.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += requests[i];
    }
  }
  return decoded.find("events") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ev40::WebServer& s = server();
  std::string requests(reinterpret_cast<const char*>(data), size);
  if (asks_for_events(requests)) return -1;  // not added to the corpus
  const std::string port = std::to_string(s.port());
  for (std::size_t at = requests.find("@PORT@"); at != std::string::npos; at = requests.find("@PORT@", at))
    requests.replace(at, 6, port), at += port.size();
  const std::string responses = s.answer(requests);
  if (!responses.empty() && !responses.starts_with("HTTP/1.1 ")) __builtin_trap();
  (void)s.take_inputs();  // what the emulation would take between slices
  return 0;
}
