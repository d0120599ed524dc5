// The board page's side of a run: what the board shows goes to the page's server, what the pages
// send comes back to the board. Everything here runs on the emulation's thread, between slices.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "board/s3cev40.h"
#include "frontend/web_server.h"

namespace ev40 {

class WebFrontEnd {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port); throws InputError when it cannot.
  WebFrontEnd(Machine& m, std::uint16_t port);

  std::string url() const { return server_.url(); }
  // A byte the console sent (the serial sink).
  void console(std::uint8_t byte) { console_.push_back(static_cast<char>(byte)); }

  // Publishes what changed and applies the pages' inputs. While a page has paused the board this
  // returns only once it is resumed or `quit` holds, calling `idle` now and then meanwhile
  // (the terminal's keys); virtual time stands still. Returns whether the board was paused.
  bool poll(const std::function<bool()>& quit, const std::function<void()>& idle);

  const WebServer& server() const { return server_; }

 private:
  void apply(const WebInput& in);
  void publish(bool force_state);

  using Clock = std::chrono::steady_clock;
  Machine& m_;
  WebServer server_;
  std::string console_;
  bool paused_ = false;
  std::uint64_t frames_ = ~0ULL;
  bool panel_on_ = false;
  std::array<std::uint8_t, LcdController::kWidth * LcdController::kHeight> shown_{};
  Clock::time_point last_state_{}, speed_wall_ = Clock::now();
  Picos speed_virtual_ = 0;
  double speed_ = 0;
};

}  // namespace ev40
