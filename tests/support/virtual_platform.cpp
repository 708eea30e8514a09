#include "support/virtual_platform.h"

#include "platform/platform.h"

namespace vclock {

uint32_t Now = 1000;
uint32_t StepPerRead = 1;
std::vector<uint32_t> Sleeps;
std::vector<uint32_t> EventWaits;
std::function<uint32_t(uint32_t)> OnEventWait;

namespace {
// Where the microsecond clock stands: it follows Now but never wraps.
uint32_t LastNow = 1000;
uint64_t ClockMs = 1000;
}  // namespace

uint64_t FineMs() {
  ClockMs += static_cast<uint32_t>(Now - LastNow);
  LastNow = Now;
  return ClockMs;
}

void Reset(uint32_t now, uint32_t step) {
  Now = now;
  LastNow = now;
  ClockMs = now;
  StepPerRead = step;
  Sleeps.clear();
  EventWaits.clear();
  OnEventWait = nullptr;
}

}  // namespace vclock

namespace vdriver {

void* Driver = nullptr;
bool NoEvent = false;
std::vector<std::string> LookedUp;

}  // namespace vdriver

namespace qlcan::platform {

uint32_t TickMs() {
  const uint32_t reading = vclock::Now;
  vclock::Now += vclock::StepPerRead;
  return reading;
}

// The same virtual clock in microseconds; a reading moves it on as a tick reading does.
uint64_t ClockUs() {
  const uint64_t reading = vclock::FineMs() * 1000u;
  vclock::Now += vclock::StepPerRead;
  return reading;
}

void SleepMs(uint32_t ms) {
  vclock::Sleeps.push_back(ms);
  vclock::Now += ms;
}

void* RxEvent() {
  static int event;
  return vdriver::NoEvent ? nullptr : &event;
}

void RxEventWait(void*, uint32_t ms) {
  vclock::EventWaits.push_back(ms);
  vclock::Now += vclock::OnEventWait ? vclock::OnEventWait(ms) : ms;
}

void* LoadDriver() {
  return vdriver::Driver;
}
void* FindEntry(void* library, const char* name) {
  if (library == vdriver::Driver) vdriver::LookedUp.emplace_back(name);
  return nullptr;
}

}  // namespace qlcan::platform
