// The README's examples, taken from README.md itself so that they cannot drift from what ev40sim
// does: its scenario passes against the firmware, and every example command that ends by itself
// (with --until, --script or --expect-text) exits with status 0.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/system_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The fenced blocks of `language` in a Markdown text, in order.
std::vector<std::string> blocks(const std::string& markdown, const std::string& language) {
  std::vector<std::string> out;
  std::istringstream in(markdown);
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == "```" + language) {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      out.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  return out;
}

// A command line split as the shell would split these (words, "double-quoted words").
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string w;
  bool quoted = false, any = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out.push_back(w);
      w.clear();
      any = false;
    } else {
      w += c;
      any = true;
    }
  }
  if (any) out.push_back(w);
  return out;
}

// The README's paths, as seen from the repository's root, for this build.
std::string local(const std::string& word) {
  if (word == "build/host/ev40sim") return EV40SIM_PATH;
  if (word == "build/host/firmware/firmware.elf") return FIRMWARE_ELF;
  if (word == "build/host/firmware/firmware.bin") return FIRMWARE_BIN;
  return word;
}

// Runs `args` in `dir`; returns the exit status and fills `errors` with stderr.
int run_in(const fs::path& dir, const std::vector<std::string>& args, std::string& errors) {
  const fs::path err = dir / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0 || !freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
        !freopen(err.c_str(), "w", stderr))
      _exit(127);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  errors = read_text(err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Readme : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivo-readme-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  const std::string readme_ = read_text(fs::path(SCENARIO_DIR) / "../../README.md");
};

TEST_F(Readme, ItsScenarioAndItsExampleCommandsPass) {
  const auto yaml = blocks(readme_, "yaml");
  ASSERT_EQ(yaml.size(), 1u) << "the README has one example scenario";
  std::ofstream(dir_ / "ride.yaml") << yaml[0];

  unsigned ran = 0;
  bool scenario_ran = false;
  for (const std::string& block : blocks(readme_, "sh")) {
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("build/host/ev40sim ")) continue;
      const auto w = words(line);
      const auto has = [&](const char* option) { return std::find(w.begin(), w.end(), option) != w.end(); };
      if (!has("--until") && !has("--script") && !has("--expect-text")) continue;  // runs until quit
      std::vector<std::string> args;
      for (const auto& word : w) args.push_back(local(word));
      SCOPED_TRACE(line);
      std::string errors;
      EXPECT_EQ(run_in(dir_, args, errors), 0) << errors;
      scenario_ran = scenario_ran || has("ride.yaml");
      ++ran;
    }
  }
  EXPECT_GE(ran, 5u) << "the README's examples were not found";
  EXPECT_TRUE(scenario_ran) << "no example runs the scenario";
  EXPECT_TRUE(fs::exists(dir_ / "events.jsonl"));
  EXPECT_TRUE(fs::exists(dir_ / "panel.png"));
}

}  // namespace
}  // namespace kivo
