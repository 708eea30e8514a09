// Preloaded into the built tool (LD_PRELOAD) to break the simulated driver once the program has
// set up the adapter's CAN side: QLTEST_FAULT="ENTRY:STATUS:TIMES" makes the next TIMES calls of
// ENTRY return STATUS (the simulator's qlsim_fail). It waits until the firmware took a set-up
// command and the chip's latency timer is 1 ms, the last step of qlCAN_Init, so that the fault
// meets the receive path and not the set-up.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "qlsim.h"

namespace {

using SetupFn = int (*)(int, uint32_t*, uint8_t*);
using ChipFn = int (*)(int, qlsim_chip*);
using FailFn = void (*)(const char*, uint32_t, int);

__attribute__((constructor)) void Arm() {
  const char* spec = std::getenv("QLTEST_FAULT");
  if (spec == nullptr) return;
  std::string text = spec;
  std::size_t first = text.find(':');
  std::size_t second = text.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return;
  std::string entry = text.substr(0, first);
  uint32_t status = static_cast<uint32_t>(std::stoul(text.substr(first + 1, second - first - 1)));
  int times = std::stoi(text.substr(second + 1));
  // Loaded first, the simulator is the very module the library opens later.
  void* sim = dlopen("libftd2xx.so", RTLD_NOW | RTLD_GLOBAL);
  if (sim == nullptr) return;
  auto setup = reinterpret_cast<SetupFn>(dlsym(sim, "qlsim_fw_setup"));
  auto chip = reinterpret_cast<ChipFn>(dlsym(sim, "qlsim_chip_get"));
  auto fail = reinterpret_cast<FailFn>(dlsym(sim, "qlsim_fail"));
  if (setup == nullptr || chip == nullptr || fail == nullptr) return;
  std::thread([=] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      uint32_t value = 0;
      uint8_t idMode = 0;
      qlsim_chip state{};
      if (setup(0, &value, &idMode) == 1 && chip(0, &state) == 0 && state.open &&
          state.latency == 1) {
        fail(entry.c_str(), status, times);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
}

}  // namespace
