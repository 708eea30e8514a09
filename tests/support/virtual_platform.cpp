#include "support/virtual_platform.h"

#include "platform/platform.h"

namespace vclock {

uint32_t Now = 1000;
uint32_t StepPerRead = 1;
std::vector<uint32_t> Sleeps;

void Reset(uint32_t now, uint32_t step) {
  Now = now;
  StepPerRead = step;
  Sleeps.clear();
}

}  // namespace vclock

namespace vdriver {

void* Driver = nullptr;
std::vector<std::string> LookedUp;

}  // namespace vdriver

namespace qlcan::platform {

uint32_t TickMs() {
  const uint32_t reading = vclock::Now;
  vclock::Now += vclock::StepPerRead;
  return reading;
}

void SleepMs(uint32_t ms) {
  vclock::Sleeps.push_back(ms);
  vclock::Now += ms;
}

void* LoadDriver() {
  return vdriver::Driver;
}
void* FindEntry(void* library, const char* name) {
  if (library == vdriver::Driver) vdriver::LookedUp.emplace_back(name);
  return nullptr;
}

}  // namespace qlcan::platform
