// Context switches, voluntary and not, of this process's threads whose name starts with `prefix`:
// how often those threads woke, for the idle checks of the tests and the benchmark.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace qlcli {

inline uint64_t ThreadSwitches(const std::string& prefix) {
  uint64_t total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* task = readdir(tasks)) {
    std::string base = std::string("/proc/self/task/") + task->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.rfind(prefix, 0) != 0) continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(tasks);
  return total;
}

}  // namespace qlcli
