// The interactive front-end on a real terminal, driven through tmux: the status line at the foot
// of the window with the console text above it, what it shows, and keys that hold buttons for
// the same virtual time whether the run is paced or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/event_reader.h"

namespace ev40 {
namespace {

namespace fs = std::filesystem;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Tmux : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ev40_tmux_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    tmux_ = "tmux -L ev40sim-test-" + std::to_string(::getpid()) + " ";
  }
  void TearDown() override {
    output_of(tmux_ + "kill-server 2>/dev/null");
    fs::remove_all(dir_);
  }
  // Starts ev40sim in a detached 80x12 window; the window stays after it ends.
  void start(const std::string& args) {
    const std::string command = std::string(EV40SIM_PATH) + " --rom " PROGRAMS_DIR "/boot_demo.bin --log " +
                                log_path() + " " + args + "; sleep 30";
    output_of(tmux_ + "new-session -d -s t -x 80 -y 12 '" + command + "'");
  }
  std::string screen() { return output_of(tmux_ + "capture-pane -p -t t"); }
  void keys(const std::string& k) { output_of(tmux_ + "send-keys -t t " + k); }
  std::string log_path() const { return (dir_ / "events.jsonl").string(); }
  std::vector<events::Event> events() {
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return events::parse_events(lines);
  }
  // Waits (up to 5 s) until the screen shows `text`.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 250; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path dir_;
  std::string tmux_;
};

TEST_F(Tmux, TheStatusLineStaysAtTheFootBelowTheConsoleAndShowsWhatIsHeld) {
  start("--realtime --until 3s");
  ASSERT_TRUE(wait_for("tick A")) << screen();  // the demo counts on in ASCII after 9
  keys("'['");
  ASSERT_TRUE(wait_for("held: [")) << screen();
  const auto rows = lines_of(screen());
  ASSERT_EQ(rows.size(), 12u) << screen();
  const std::string& foot = rows.back();
  EXPECT_EQ(foot.rfind(" LED L:off R:off | 7-seg dark | held: [ | ", 0), 0u) << foot;
  EXPECT_NE(foot.find(" s x"), std::string::npos) << "virtual time and speed: " << foot;
  EXPECT_NE(foot.find("Ctrl-] quits"), std::string::npos) << foot;
  // The console scrolls above it: the first lines have gone up and out, the latest are there.
  std::size_t last = rows.size() - 2;
  while (last > 0 && rows[last].empty()) --last;
  EXPECT_TRUE(rows[last].starts_with("tick ") || rows[last] == "button L") << screen();
  EXPECT_EQ(screen().find("boot"), std::string::npos) << screen();
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i].find("LED L:"), std::string::npos) << i;

  ASSERT_TRUE(wait_for("stopped at 3.000000000s")) << screen();
  EXPECT_EQ(screen().find("LED L:"), std::string::npos) << "the status line is gone at the end:\n" << screen();
}

TEST_F(Tmux, NoStatusLineWhenSwitchedOff) {
  start("--realtime --until 1s --no-status");
  ASSERT_TRUE(wait_for("tick 3")) << screen();
  EXPECT_EQ(screen().find("LED L:"), std::string::npos) << screen();
}

TEST_F(Tmux, ATapHoldsTheButtonForTheSameVirtualTimePacedOrNot) {
  for (const char* pacing : {"--fast", "--realtime"}) {
    SCOPED_TRACE(pacing);
    output_of(tmux_ + "kill-server 2>/dev/null");
    // Far enough that a fast run, with its waiting loops skipped, is still going when the keys come.
    start(std::string(pacing) + " --until 10000min");
    ASSERT_TRUE(wait_for("tick 2")) << screen();
    keys("']'");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    keys("C-]");
    ASSERT_TRUE(wait_for("stopped at")) << screen();
    std::uint64_t down = 0, up = 0;
    for (const auto& e : events()) {
      if (!e.is("input") || e["name"] != "right") continue;
      (e["down"] == "true" ? down : up) = e.t;
    }
    ASSERT_NE(down, 0u);
    EXPECT_EQ(up - down, 800'000'000u) << "a tap is a press of 800 ms of virtual time";
  }
}

}  // namespace
}  // namespace ev40
