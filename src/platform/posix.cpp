// Linux/POSIX side of the platform seam.
//
// The driver is a needed library of libqlcan.so (recorded at link time), so the dynamic loader
// itself refuses to load us, naming libftd2xx.so, when it cannot be found: an ELF constructor has
// no way to fail a load. Start-up still binds every entry point by name.
#include <dlfcn.h>
#include <time.h>

#include <cerrno>

#include "core/startup.h"
#include "platform/platform.h"

namespace qlcan::platform {

uint32_t TickMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

uint64_t ClockUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void SleepMs(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void* LoadDriver() { return dlopen("libftd2xx.so", RTLD_NOW | RTLD_LOCAL); }

void* FindEntry(void* library, const char* name) { return dlsym(library, name); }

}  // namespace qlcan::platform

__attribute__((constructor)) static void QlcanOnLoad() { qlcan::Startup(); }
