// The simulator's clock thread ends with the simulator: loaded, used (which starts the thread) and
// unloaded again, the process is back to its own threads. Run as: unload_test PATH_TO_SIMULATOR
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>

namespace {

int Threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = readdir(tasks)) n += entry->d_name[0] != '.' ? 1 : 0;
  closedir(tasks);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: unload_test SIMULATOR\n");
    return 2;
  }
  const int before = Threads();
  void* sim = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (sim == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  auto reset = reinterpret_cast<void (*)()>(dlsym(sim, "qlsim_reset"));
  if (reset == nullptr) {
    std::fprintf(stderr, "no qlsim_reset\n");
    return 1;
  }
  reset();
  const int running = Threads();
  if (dlclose(sim) != 0) {
    std::fprintf(stderr, "dlclose: %s\n", dlerror());
    return 1;
  }
  const int after = Threads();
  std::printf("threads: %d before, %d while loaded, %d after unloading\n", before, running, after);
  if (running != before + 1) {
    std::fprintf(stderr, "the simulator started no clock thread of its own\n");
    return 1;
  }
  if (after != before) {
    std::fprintf(stderr, "the clock thread outlived the simulator\n");
    return 1;
  }
  return 0;
}
