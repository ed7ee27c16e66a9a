// Runs a child process for a benchmark and reports what it cost: wall time,
// the child's own CPU time (user and system) and its peak resident size.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace ryn::bench {

struct Run {
  double Seconds = 0;     // wall time
  double CpuSeconds = 0;  // user and system time of the child
  long PeakKiB = 0;       // the child's peak resident size
  int Status = 0;         // exit status, 128 + signal, or 127 if it did not start
};

// Runs argv (found on PATH) in `dir`, its stdout and stderr written to `log`
// (truncated first; /dev/null discards them).
inline Run Spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                 const std::filesystem::path& log = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  auto start = std::chrono::steady_clock::now();
  Run run;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    run.Status = 127;
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.PeakKiB = usage.ru_maxrss;
  run.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The least CPU time of `runs` runs of argv. Every run must exit with
// `want` (a negative `want` becomes the first run's status); otherwise the
// benchmark `tool` stops, naming `what`.
inline double BestCpu(const char* tool, const std::vector<std::string>& argv, const std::filesystem::path& dir,
                      int runs, const std::string& what, int& want) {
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    Run r = Spawn(argv, dir);
    if (want < 0) want = r.Status;
    if (r.Status != want) {
      std::fprintf(stderr, "%s: %s exited %d, want %d\n", tool, what.c_str(), r.Status, want);
      std::exit(1);
    }
    best = std::min(best, r.CpuSeconds);
  }
  return best;
}

}  // namespace ryn::bench
