#include "frontend/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "core/errors.h"

namespace ev40 {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT};

// State the signal handler needs; only async-signal-safe calls touch it there.
int g_fd = -1;
termios g_saved{};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

// Keys typed for the board and not read yet are dropped rather than left to the shell.
void restore_terminal() {
  if (g_fd >= 0) ::tcsetattr(g_fd, TCSAFLUSH, &g_saved);
}

void on_signal(int sig) {
  restore_terminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

RawTerminal::RawTerminal(int fd) {
  if (g_fd >= 0) throw InputError("the terminal is already in raw mode");
  if (::tcgetattr(fd, &g_saved) != 0) throw InputError("standard input is not a terminal");
  g_fd = fd;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);

  termios raw = g_saved;
  ::cfmakeraw(&raw);
  raw.c_oflag |= OPOST | ONLCR;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &raw);  // keys typed ahead are kept for the board
}

RawTerminal::~RawTerminal() {
  restore_terminal();
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_fd = -1;
}

std::vector<KeyDecoder::Action> KeyDecoder::decode(std::string_view chunk) {
  std::vector<Action> out;
  auto serial = [&](std::string_view bytes) {
    if (!out.empty() && out.back().kind == Action::kSerial) out.back().bytes += bytes;
    else out.push_back({Action::kSerial, PushButtons::kLeft, 0, std::string(bytes)});
  };
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '\x1b' && i + 1 < chunk.size()) {
      // ESC [ params final (CSI), ESC O x (SS3), or ESC x.
      std::size_t end = i + 2;
      if (chunk[i + 1] == '[') {
        while (end < chunk.size() && !(chunk[end] >= 0x40 && chunk[end] <= 0x7e)) ++end;
        end = std::min(end + 1, chunk.size());
      } else if (chunk[i + 1] == 'O') {
        end = std::min(i + 3, chunk.size());
      }
      serial(chunk.substr(i, end - i));
      i = end - 1;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      out.push_back({Action::kKey, PushButtons::kLeft, static_cast<unsigned>(std::stoul(std::string(1, c), nullptr, 16)), {}});
    } else if (c == '[') {
      out.push_back({Action::kButton, PushButtons::kLeft, 0, {}});
    } else if (c == ']') {
      out.push_back({Action::kButton, PushButtons::kRight, 0, {}});
    } else if (c == kQuit) {
      out.push_back({Action::kQuit, PushButtons::kLeft, 0, {}});
    } else {
      serial(chunk.substr(i, 1));
    }
  }
  return out;
}

bool ButtonHold::press(Clock::time_point now) {
  if (!held_) {
    held_ = true;
    release_at_ = now + kFirstHold;
    return true;
  }
  // An auto-repeat: keep holding, but never release earlier than the first hold promised.
  release_at_ = std::max(release_at_, now + kRepeatGap);
  return false;
}

bool ButtonHold::release_due(Clock::time_point now) {
  if (!held_ || now < release_at_) return false;
  held_ = false;
  return true;
}

}  // namespace ev40
