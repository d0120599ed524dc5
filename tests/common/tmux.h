// ev40sim on a real terminal: a tmux server of the test's own, one detached window of a given
// size running a command, keys typed into it as a person types them, and what it shows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/run_program.h"

namespace ev40::test {

class TmuxTest : public ::testing::Test {
 protected:
  // The pace of a person typing.
  static constexpr auto kKeyInterval = std::chrono::milliseconds(250);

  static std::string output_of(const std::string& command) { return run_shell(command).out; }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ev40_tmux_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    tmux_ = "tmux -L ev40sim-test-" + std::to_string(::getpid()) + " ";
  }
  void TearDown() override {
    kill();
    std::filesystem::remove_all(dir_);
  }
  void kill() { output_of(tmux_ + "kill-server 2>/dev/null"); }
  // Runs `command` (a shell command line, no single quotes) in a detached window of
  // `cols` x `rows`; the window stays for 30 s after it ends.
  // A server that is still going away (or a busy host) can make tmux refuse to start one: then
  // it is tried again.
  void start_window(const std::string& command, unsigned cols = 80, unsigned rows = 12) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      output_of(tmux_ + "new-session -d -s t -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " '" +
                command + "; sleep 30' 2>&1");
      if (output_of(tmux_ + "has-session -t t 2>&1 && echo up").find("up") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "tmux did not start a window";
  }
  std::string screen() { return output_of(tmux_ + "capture-pane -p -t t"); }
  // tmux key names (e.g. "'['", "C-]"), sent at once.
  void keys(const std::string& k) { output_of(tmux_ + "send-keys -t t " + k); }
  // Types each character of `text` as its own key, kKeyInterval apart.
  void type(const std::string& text, std::chrono::milliseconds interval = kKeyInterval) {
    for (const char c : text) {
      output_of(tmux_ + "send-keys -t t -l '" + std::string(1, c) + "'");
      std::this_thread::sleep_for(interval);
    }
  }
  void resize(unsigned cols, unsigned rows) {
    output_of(tmux_ + "resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows));
  }
  // Waits (up to `seconds`) until the screen shows `text`.
  bool wait_for(const std::string& text, int seconds = 5) {
    for (int i = 0; i < seconds * 50; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::filesystem::path dir_;
  std::string tmux_;
};

}  // namespace ev40::test
