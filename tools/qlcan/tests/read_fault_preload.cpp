// Preloaded into the built tool (LD_PRELOAD) to disturb the simulated driver once the program has
// set up the adapter's CAN side:
// - QLTEST_FAULT="ENTRY:STATUS:TIMES" makes the next TIMES calls of ENTRY return STATUS (the
//   simulator's qlsim_fail);
// - QLTEST_SHORT="ENTRY:BYTES:TIMES" makes the next TIMES calls of ENTRY (FT_Read or FT_Write)
//   transfer at most BYTES and still return FT_OK, as a read whose time-out passed (the
//   simulator's qlsim_short).
// TIMES -1 lasts for the rest of the run. Both wait until the firmware took a set-up command and
// the chip's latency timer is 1 ms, the last step of qlCAN_Init, so that they meet the receive
// path and not the set-up. With QLTEST_READ_REPORT=PATH the module writes to PATH, at exit, the
// number of FT_Read calls since then that returned FT_OK with fewer bytes than asked and more
// than none: the test sees that the cut reads did happen.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "qlsim.h"

namespace {

using SetupFn = int (*)(int, uint32_t*, uint8_t*);
using ChipFn = int (*)(int, qlsim_chip*);
using FailFn = void (*)(const char*, uint32_t, int);
using ShortFn = void (*)(const char*, uint32_t, int);
using CallCountFn = uint32_t (*)(const char*);
using CallGetFn = int (*)(uint32_t, qlsim_call*);
using ClearLogFn = void (*)();

CallCountFn CallCount = nullptr;
CallGetFn CallGet = nullptr;
const char* ReportPath = nullptr;

// At exit, before the simulator's own state goes (registered after it was made).
void Report() {
  uint32_t cut = 0;
  const uint32_t calls = CallCount(nullptr);
  for (uint32_t k = 0; k < calls; ++k) {
    qlsim_call call{};
    if (CallGet(k, &call) != 0) break;
    // FT_Read logs the bytes asked for, then the bytes delivered.
    if (std::string(call.name) == "FT_Read" && call.status == 0 && call.argCount >= 2 &&
        call.args[1] > 0 && call.args[1] < call.args[0]) {
      ++cut;
    }
  }
  if (FILE* out = std::fopen(ReportPath, "w")) {
    std::fprintf(out, "%u\n", cut);
    std::fclose(out);
  }
}

struct Disturbance {
  std::string entry;
  uint32_t value = 0;  // the status, or the most bytes a call transfers
  int times = 0;
};

// "ENTRY:VALUE:TIMES" from the environment variable `name`; nothing when unset or malformed.
std::optional<Disturbance> FromEnvironment(const char* name) {
  const char* setting = std::getenv(name);
  if (setting == nullptr) return std::nullopt;
  const std::string text = setting;
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  try {
    return Disturbance{
        text.substr(0, first),
        static_cast<uint32_t>(std::stoul(text.substr(first + 1, second - first - 1))),
        std::stoi(text.substr(second + 1))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

__attribute__((constructor)) void Arm() {
  const std::optional<Disturbance> fault = FromEnvironment("QLTEST_FAULT");
  const std::optional<Disturbance> cut = FromEnvironment("QLTEST_SHORT");
  if (!fault && !cut) return;
  // Loaded first, the simulator is the very module the library opens later.
  void* sim = dlopen("libftd2xx.so", RTLD_NOW | RTLD_GLOBAL);
  if (sim == nullptr) return;
  auto setup = reinterpret_cast<SetupFn>(dlsym(sim, "qlsim_fw_setup"));
  auto chip = reinterpret_cast<ChipFn>(dlsym(sim, "qlsim_chip_get"));
  auto fail = reinterpret_cast<FailFn>(dlsym(sim, "qlsim_fail"));
  auto shorten = reinterpret_cast<ShortFn>(dlsym(sim, "qlsim_short"));
  auto clearLog = reinterpret_cast<ClearLogFn>(dlsym(sim, "qlsim_clear_log"));
  CallCount = reinterpret_cast<CallCountFn>(dlsym(sim, "qlsim_call_count"));
  CallGet = reinterpret_cast<CallGetFn>(dlsym(sim, "qlsim_call_get"));
  ReportPath = std::getenv("QLTEST_READ_REPORT");
  if (setup == nullptr || chip == nullptr || fail == nullptr || shorten == nullptr ||
      clearLog == nullptr || CallCount == nullptr || CallGet == nullptr) {
    return;
  }
  std::thread([=] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      uint32_t value = 0;
      uint8_t idMode = 0;
      qlsim_chip state{};
      if (setup(0, &value, &idMode) == 1 && chip(0, &state) == 0 && state.open &&
          state.latency == 1) {
        if (fault) fail(fault->entry.c_str(), fault->value, fault->times);
        if (cut) shorten(cut->entry.c_str(), cut->value, cut->times);
        if (ReportPath != nullptr) {
          clearLog();
          std::atexit(Report);
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
}

}  // namespace
