// Runs a program (ev40sim, sigrok-cli) to its end with standard input from /dev/null and returns
// its exit status and what it wrote; or starts one in the background with its output to files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace ev40::test {

struct ProgramRun {
  int status = -1;  // exit status; -1 if it could not run or was killed by a signal
  std::string out, err;
};

// Starts `args` with standard input from /dev/null, standard output to the file `out` and
// standard error to the file `err` (a path left empty keeps the stream; `err` equal to `out`
// shares the file). The pid, or -1 if it could not start.
inline pid_t start_program(std::vector<std::string> args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!err.empty() && err == out) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else if (!err.empty()) posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline ProgramRun run_program(std::vector<std::string> args) {
  char out_tmpl[] = "/tmp/ev40_run_out_XXXXXX", err_tmpl[] = "/tmp/ev40_run_err_XXXXXX";
  const int out_fd = ::mkstemp(out_tmpl), err_fd = ::mkstemp(err_tmpl);
  ProgramRun r;
  const pid_t pid = start_program(std::move(args), out_tmpl, err_tmpl);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  auto slurp = [](const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  };
  r.out = slurp(out_tmpl);
  r.err = slurp(err_tmpl);
  ::close(out_fd);
  ::close(err_fd);
  std::remove(out_tmpl);
  std::remove(err_tmpl);
  return r;
}

}  // namespace ev40::test
