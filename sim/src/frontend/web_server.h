// The board page: an HTTP server on 127.0.0.1 that serves one page showing the board (panel,
// keypad, push buttons, LEDs, 7-segment digit, console, virtual time) and takes the page's inputs.
//
// Threads: the server (cpp-httplib) answers requests on its own threads; the emulation runs on
// the caller's thread and only ever takes a short lock here: it publishes what the board shows
// and collects the inputs the pages sent. A page that stalls or closes holds one server thread
// and nothing else, so the emulation keeps its pace whatever the pages do.
//
// Protocol (all under /api):
//   GET  /              the page (built into the executable)
//   GET  /api/events    server-sent events: "state" (JSON: LEDs, digit, buttons, keys, time,
//                       speed, paused, panel on), "frame" (the panel: 320×240 grey levels, two
//                       per byte, high nibble first, base64), "console" (new console text, as a
//                       JSON string). A frame goes out only when the shown image changed.
//   POST /api/input     one JSON object: {"type":"key","key":"E","down":true},
//                       {"type":"button","button":"left","down":false}, {"type":"pause"},
//                       {"type":"resume"}, {"type":"reset","cause":"power"|"button"}
//   GET  /api/screenshot.png   the panel as ev40sim's own screenshot (8-bit grey PNG)
// Requests whose Host is not this server's loopback address, or whose Origin (when sent) is not
// this server's own, get 403: a page from elsewhere cannot drive the board. Malformed or
// oversized inputs get 400 with the reason; they never reach the emulation.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/time.h"

namespace httplib {
class Server;
}

namespace ev40 {

// What the board shows, published by the emulation.
struct BoardState {
  bool led_left = false, led_right = false;
  std::uint8_t segments = 0xff;
  bool button_left = false, button_right = false;
  std::uint16_t keys_held = 0;  // bit k: key k (0..15) held
  bool panel_on = false;
  Picos now = 0;
  double speed = 0;  // virtual time against wall time
  bool paused = false;
  bool operator==(const BoardState&) const = default;
};

// An input from a page, for the emulation to apply.
struct WebInput {
  enum Kind { kKey, kButton, kPause, kResume, kResetPower, kResetButton } kind;
  unsigned index = 0;  // key 0..15, button 0 (left) or 1 (right)
  bool down = false;
};

// Parses one input message; the error says what is wrong with it.
std::optional<WebInput> parse_web_input(std::string_view body, std::string& error);

class WebServer {
 public:
  static constexpr unsigned kWidth = 320, kHeight = 240;
  static constexpr std::size_t kMaxInput = 1024;  // bytes of one input message

  // Listens on 127.0.0.1:`port` (0: a free port). Throws InputError when it cannot.
  explicit WebServer(std::uint16_t port);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // --- emulation side: each call takes the lock for a copy at most ---
  void publish_state(const BoardState& s);
  // The shown image changed (one grey level per pixel, kWidth × kHeight).
  void publish_frame(const std::uint8_t* levels);
  void publish_console(std::string_view bytes);
  std::vector<WebInput> take_inputs();
  // Blocks until an input arrives or `timeout` passes (a paused board waits here).
  void wait_for_input(std::chrono::milliseconds timeout);

  // Pages connected to the event stream now.
  unsigned clients() const;

  // Answers `requests` (the bytes a connection sends) as the server's threads would, without a
  // socket (the fuzz harness). Each response is taken up to its head and the first part of its
  // body (all of an ordinary response, the first message of an event stream), as by a client
  // that then goes on to its next request. Returns the responses' bytes.
  std::string answer(std::string_view requests);

 private:
  struct Shared;
  void serve_events(class SseStream& out);

  std::unique_ptr<httplib::Server> http_;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace ev40
