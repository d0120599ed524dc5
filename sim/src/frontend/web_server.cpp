/*
 * Serves the board page over HTTP: a stream of events carries frames, console text and state to
 * each page, and posted JSON brings inputs back. The emulation's thread and the HTTP threads meet
 * only in Shared, under its mutex. The publish functions replace or append data and raise a
 * version or byte count; each stream keeps a Cursor with the counts it has sent and sends what
 * differs, so a slow page skips old frames instead of queueing them. Inputs wait in a list until
 * the emulation takes them.
 */
#include "frontend/web_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "frontend/picture.h"
#include "frontend/web_page.h"

namespace ev40 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Console text kept for pages that connect later (the newest part of it).
constexpr std::size_t kConsoleKeep = 64 * 1024;
// How often a page's stream looks for news that needs no wake-up (the clock, the LEDs).
constexpr auto kStatePeriod = std::chrono::milliseconds(50);
// After this long without a write a stream sends a comment, so a page that has gone is noticed
// even while the board shows nothing new.
constexpr auto kKeepAlive = std::chrono::seconds(10);

// Each three bytes form a 24-bit group written as four digits; missing bytes count as zero and
// their digits become '='. The single byte 0xff makes the group 0xff0000 and the text "/w==".
std::string base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(data[i]) << 16 |
                            (i + 1 < size ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0) |
                            (i + 2 < size ? data[i + 2] : 0);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < size ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < size ? kDigits[n & 63] : '=';
  }
  return out;
}

// Holds only numbers and booleans, so the strict dump() cannot meet invalid UTF-8 as console text
// can. "keys" is the bit mask with one bit per key.
std::string state_json(const BoardState& s) {
  nlohmann::json j = {{"ledLeft", s.led_left},       {"ledRight", s.led_right},   {"segments", s.segments},
                      {"buttonLeft", s.button_left}, {"buttonRight", s.button_right},
                      {"keys", s.keys_held},         {"panelOn", s.panel_on},     {"timeNs", s.now / kPicosPerNs},
                      {"speed", s.speed},            {"paused", s.paused}};
  return j.dump();
}

// The blank line ends the event, so data must contain no raw line break. JSON from dump() escapes
// them and base64() writes none.
std::string sse(std::string_view event, const std::string& data) {
  return "event: " + std::string(event) + "\ndata: " + data + "\n\n";
}

}  // namespace

// Turns a page's message into one input, or returns nullopt with the reason in error. Types are
// checked before each get(), so odd JSON is answered with a message rather than an exception.
// {"type":"key","key":"e","down":true} becomes key index 14, down.
std::optional<WebInput> parse_web_input(std::string_view body, std::string& error) {
  if (body.size() > WebServer::kMaxInput) {
    error = "message longer than " + std::to_string(WebServer::kMaxInput) + " bytes";
    return std::nullopt;
  }
  // With the last argument false, malformed text yields a discarded value instead of throwing.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string()) {
    error = "no \"type\"";
    return std::nullopt;
  }
  const std::string t = type->get<std::string>();
  // Only a real JSON boolean counts; 1 or "true" is treated like a missing field.
  auto down = [&]() -> std::optional<bool> {
    const auto d = j.find("down");
    if (d == j.end() || !d->is_boolean()) return std::nullopt;
    return d->get<bool>();
  };
  if (t == "key") {
    const auto key = j.find("key");
    const auto d = down();
    if (key == j.end() || !key->is_string() || !d) {
      error = "a key input needs \"key\" (0-9, A-F) and \"down\" (true or false)";
      return std::nullopt;
    }
    const std::string k = key->get<std::string>();
    // Exactly one hex digit gets through, so stoul() below cannot throw and the index stays within
    // 0 to 15.
    if (k.size() != 1 || !std::isxdigit(static_cast<unsigned char>(k[0]))) {
      error = "unknown key \"" + k + "\" (0-9, A-F)";
      return std::nullopt;
    }
    const unsigned index = static_cast<unsigned>(std::stoul(k, nullptr, 16));
    return WebInput{WebInput::kKey, index, *d};
  }
  if (t == "button") {
    const auto b = j.find("button");
    const auto d = down();
    if (b == j.end() || !b->is_string() || !d || (*b != "left" && *b != "right")) {
      error = "a button input needs \"button\" (left or right) and \"down\" (true or false)";
      return std::nullopt;
    }
    // WebFrontEnd::apply() reads index 0 as the left button and anything else as the right.
    return WebInput{WebInput::kButton, *b == "left" ? 0U : 1U, *d};
  }
  if (t == "pause") return WebInput{WebInput::kPause};
  if (t == "resume") return WebInput{WebInput::kResume};
  if (t == "reset") {
    const auto c = j.find("cause");
    // Comparing a JSON value of another type with a string is simply false, so no type check is
    // needed here.
    if (c != j.end() && *c == "power") return WebInput{WebInput::kResetPower};
    if (c != j.end() && *c == "button") return WebInput{WebInput::kResetButton};
    error = "a reset needs \"cause\" (power or button)";
    return std::nullopt;
  }
  error = "unknown type \"" + t + "\"";
  return std::nullopt;
}

// State common to the emulation's thread and the HTTP threads. The handlers hold it by shared_ptr
// rather than through the WebServer. mu guards everything except port.
struct WebServer::Shared {
  std::mutex mu;
  std::condition_variable news;   // pages wait here for frames and console text
  std::condition_variable input;  // a paused emulation waits here for inputs
  BoardState state;
  std::uint64_t state_version = 0;
  // One byte per pixel, kept unpacked for the screenshot; frame holds the same picture for the
  // streams.
  std::array<std::uint8_t, kWidth * kHeight> levels{};
  std::string frame;  // the packed image, base64
  std::uint64_t frame_version = 0;
  std::string console;             // the newest kConsoleKeep bytes at most
  // Never reduced when old text is dropped, so a stream's position stays meaningful: the kept text
  // covers console_end - console.size() up to console_end.
  std::uint64_t console_end = 0;   // bytes ever published
  std::vector<WebInput> inputs;
  unsigned clients = 0;
  bool stopping = false;
  // Written once, before the listening thread starts, which is why own_request() reads it without
  // the lock.
  std::uint16_t port = 0;

  // A request from this server's own page: Host is our loopback address, Origin (if any) ours.
  bool own_request(const httplib::Request& req) const {
    const std::string p = ":" + std::to_string(port);
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1" + p && host != "localhost" + p) return false;
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
  }
};

namespace {

// One page's event stream: what it has been sent so far.
struct Cursor {
  // state starts at a value no version has, so a new page gets the state even at version 0. frame
  // starts at 0, so nothing is sent until a first frame is published; a later page gets the
  // current one at once.
  std::uint64_t state = ~0ULL, frame = 0, console = 0;
  SteadyClock::time_point last_state{}, last_write = SteadyClock::now();
  // Run when the last owner of the cursor lets go, however the stream ended. The callback locks
  // Shared::mu, so a cursor must not be destroyed while that mutex is held.
  std::function<void()> on_close;
  ~Cursor() {
    if (on_close) on_close();
  }
};

}  // namespace

// Sets up every handler, then binds, then starts the listening thread, and returns once the loop
// runs or has ended. Binding first makes the port known, and a failure to bind can be thrown to
// the caller.
WebServer::WebServer(std::uint16_t port) : http_(std::make_unique<httplib::Server>()), shared_(std::make_shared<Shared>()) {
  auto shared = shared_;
  // Each page's event stream holds a thread: room for a few pages and their requests, and idle
  // connections closed soon so a burst of requests cannot hold the threads.
  http_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  http_->set_keep_alive_timeout(1);
  http_->set_payload_max_length(kMaxInput);
  http_->set_read_timeout(std::chrono::seconds(5));
  http_->set_write_timeout(std::chrono::seconds(5));
  // Runs ahead of all routes, so the origin check covers each of them; Unhandled lets normal
  // routing go on.
  http_->set_pre_routing_handler([shared](const httplib::Request& req, httplib::Response& res) {
    if (shared->own_request(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("requests must come from this server's own page\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  http_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(kWebPage), "text/html; charset=utf-8");
  });

  http_->Get("/api/screenshot.png", [shared](const httplib::Request&, httplib::Response& res) {
    GreyImage img(kWidth, kHeight);
    {
      // Only the copy is made under the lock. Encoding the PNG comes after it, so it does not hold
      // up the emulation's publishing. Before the first frame the levels are all zero.
      std::lock_guard lock(shared->mu);
      std::copy(shared->levels.begin(), shared->levels.end(), img.levels.begin());
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(png_bytes(img), "image/png");
  });

  http_->Post("/api/input", [shared](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    const auto in = parse_web_input(req.body, error);
    if (!in) {
      res.status = 400;
      res.set_content(nlohmann::json{{"error", error}}.dump(), "application/json");
      return;
    }
    {
      std::lock_guard lock(shared->mu);
      // The list empties only when the emulation calls take_inputs(), so its growth is limited
      // here; a refused input is dropped and the page is told with status 429.
      if (shared->inputs.size() >= 256) {
        res.status = 429;
        res.set_content(nlohmann::json{{"error", "too many inputs waiting"}}.dump(), "application/json");
        return;
      }
      shared->inputs.push_back(*in);
    }
    // Wakes a paused emulation in wait_for_input(), so a resume takes effect without waiting out
    // the timeout.
    shared->input.notify_all();
    res.set_content("{\"ok\":true}", "application/json");
  });

  http_->Get("/api/events", [shared](const httplib::Request&, httplib::Response& res) {
    // Shared, because the provider is stored as a copyable function: all copies must advance the
    // same position, and on_close must run just once.
    auto cursor = std::make_shared<Cursor>();
    {
      std::lock_guard lock(shared->mu);
      ++shared->clients;
      // A new page gets the console text still kept.
      cursor->console = shared->console_end - shared->console.size();
    }
    // The cursor should not keep Shared alive merely to count itself out; if Shared has gone,
    // there is no count left to lower.
    std::weak_ptr<Shared> weak = shared;
    cursor->on_close = [weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        --s->clients;
      }
    };
    res.set_header("Cache-Control", "no-store");
    // The library calls this again and again while it returns true, even if nothing was written;
    // false ends the stream. Each call waits at most kStatePeriod, collects the news under the
    // lock and writes it afterwards.
    res.set_chunked_content_provider("text/event-stream", [shared, cursor](std::size_t, httplib::DataSink& sink) {
      std::string out;
      {
        std::unique_lock lock(shared->mu);
        // State changes do not wake this wait; they are picked up when it times out. Frames,
        // console text and stopping end it early.
        shared->news.wait_for(lock, kStatePeriod, [&] {
          return shared->stopping || shared->frame_version != cursor->frame ||
                 shared->console_end != cursor->console;
        });
        if (shared->stopping) return false;
        if (shared->frame_version != cursor->frame) {
          out += sse("frame", shared->frame);
          cursor->frame = shared->frame_version;
        }
        if (shared->console_end != cursor->console) {
          const std::uint64_t kept_from = shared->console_end - shared->console.size();
          // A page that fell behind the kept text resumes at its start. With 100000 bytes
          // published and 65536 kept, the text starts at 34464: a cursor at 30000 jumps there,
          // while one at 90000 gets the last 10000 bytes.
          const std::uint64_t from = std::max(cursor->console, kept_from);
          // Console bytes need not be valid UTF-8, and a character can be split between two
          // events. The replace handler puts in a substitute character where dump() would
          // otherwise throw.
          out += sse("console", nlohmann::json(shared->console.substr(from - kept_from)).dump(
                                    -1, ' ', false, nlohmann::json::error_handler_t::replace));
          cursor->console = shared->console_end;
        }
        const auto now = SteadyClock::now();
        // The wait can end at once for a burst of console text, so the period is checked again
        // here to keep state events at least 50 ms apart.
        if (shared->state_version != cursor->state && now - cursor->last_state >= kStatePeriod) {
          out += sse("state", state_json(shared->state));
          cursor->state = shared->state_version;
          cursor->last_state = now;
        }
      }
      const auto now = SteadyClock::now();
      // A line that begins with a colon is a comment in an event stream, which the page ignores.
      if (out.empty() && now - cursor->last_write >= kKeepAlive) out = ": keep-alive\n\n";
      if (out.empty()) return true;
      cursor->last_write = now;
      // The lock is released by now, so a slow connection delays only its own thread. A failed
      // write returns false, which ends the stream and destroys its cursor.
      return sink.write(out.data(), out.size());
    });
  });

  // The two calls report differently: one returns the chosen port or a negative value, the other
  // only success. Both are reduced to a port, or -1 on failure.
  const int bound = port == 0 ? http_->bind_to_any_port("127.0.0.1") : (http_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw InputError("--web: cannot listen on 127.0.0.1:" + std::to_string(port));
  port_ = static_cast<std::uint16_t>(bound);
  shared_->port = port_;
  // Set when listen_after_bind() returns, so the wait below also finishes if the loop fails before
  // it was ever seen running.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    http_->listen_after_bind();
    *ended = true;
  });
  // stop() ends the listening loop only once that loop runs: a server destroyed before its thread
  // got there would wait for it forever. So the server is ready only when the loop runs.
  while (!http_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: streams are told to stop and woken first, because the listening thread ends
// only after its workers do, and a stream whose provider keeps returning true would hold its
// worker. Only then can join() return.
WebServer::~WebServer() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->news.notify_all();
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

void WebServer::publish_state(const BoardState& s) {
  std::lock_guard lock(shared_->mu);
  // An unchanged state keeps its version, so streams send nothing for it. No wake-up is given
  // either way, since they look every kStatePeriod.
  if (shared_->state == s) return;
  shared_->state = s;
  ++shared_->state_version;
}

void WebServer::publish_frame(const std::uint8_t* levels) {
  // Two pixels share a byte, the first in the high half: levels 3 and 10 become 0x3a. Only the low
  // four bits of a level are sent.
  std::array<std::uint8_t, kWidth * kHeight / 2> packed;
  for (std::size_t i = 0; i < packed.size(); ++i)
    packed[i] = static_cast<std::uint8_t>((levels[2 * i] & 0xf) << 4 | (levels[2 * i + 1] & 0xf));
  // Encoded once for all pages, and before the lock is taken.
  std::string encoded = base64(packed.data(), packed.size());
  {
    std::lock_guard lock(shared_->mu);
    // Both forms change under one lock, so a screenshot and the streams agree on the current
    // picture.
    std::copy(levels, levels + kWidth * kHeight, shared_->levels.begin());
    shared_->frame = std::move(encoded);
    ++shared_->frame_version;
  }
  shared_->news.notify_all();
}

void WebServer::publish_console(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->console.append(bytes);
    shared_->console_end += bytes.size();
    // Drops the oldest bytes from the front; console_end keeps counting them, which is how a
    // stream sees that it missed some.
    if (shared_->console.size() > kConsoleKeep) shared_->console.erase(0, shared_->console.size() - kConsoleKeep);
  }
  shared_->news.notify_all();
}

// Hands over the inputs in order of arrival and leaves an empty list, so each is applied once.
std::vector<WebInput> WebServer::take_inputs() {
  std::lock_guard lock(shared_->mu);
  return std::exchange(shared_->inputs, {});
}

void WebServer::wait_for_input(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  // The predicate makes an input that arrived before the call end the wait at once. Nothing is
  // removed; take_inputs() does that.
  shared_->input.wait_for(lock, timeout, [&] { return !shared_->inputs.empty(); });
}

// Counts open event streams, not visitors: a stream adds one when requested and its cursor takes
// it off when destroyed.
unsigned WebServer::clients() const {
  std::lock_guard lock(shared_->mu);
  return shared_->clients;
}

// --- without a socket -----------------------------------------------------------------------

namespace {

// A connection in memory: reads the requests given, keeps what the server writes, and takes two
// writes per response (its head, then the first part of its body).
class MemoryStream final : public httplib::Stream {
 public:
  // Keeps only a view, so the request text must outlive the stream.
  explicit MemoryStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return true; }
  // The limit is what ends an event stream here: its provider would otherwise go on producing
  // output and answer() would never return.
  bool is_writable() const override { return writes_ < 2; }
  ssize_t read(char* ptr, std::size_t size) override {
    // Once the text is used up this returns 0, which the library takes as the end of the
    // connection.
    size = std::min(size, in_.size());
    std::copy_n(in_.data(), size, ptr);
    in_.remove_prefix(size);
    return static_cast<ssize_t>(size);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ++writes_;
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override { get_remote_ip_and_port(ip, port); }
  socket_t socket() const override { return INVALID_SOCKET; }

  bool at_end() const { return in_.empty(); }
  void next_response() { writes_ = 0; }
  std::string out;

 private:
  std::string_view in_;
  int writes_ = 0;
};

// The server's request processing, which cpp-httplib keeps for its derived classes.
struct RequestProcessing : httplib::Server {
  // process_request is protected, so it has to be named through a derived class. The resulting
  // pointer still has the type of a member of httplib::Server, so answer() can apply it to http_
  // directly.
  static constexpr auto process = &RequestProcessing::process_request;
};

}  // namespace

// Runs the requests one after another on the caller's thread, through the same handlers as the
// socket. They therefore need a Host with the bound port, or they get status 403. It stops at the
// end of the text, when the library marks the connection closed, or when processing fails, and
// returns the raw responses joined together.
std::string WebServer::answer(std::string_view requests) {
  MemoryStream stream(requests);
  bool closed = false;
  while (!stream.at_end() && !closed) {
    stream.next_response();
    if (!(http_.get()->*RequestProcessing::process)(stream, false, closed, nullptr)) break;
  }
  return std::move(stream.out);
}

}  // namespace ev40
