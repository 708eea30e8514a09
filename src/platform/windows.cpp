// Windows side of the platform seam.
//
// Start-up runs in DllMain at process attach; returning FALSE there makes the application's load
// of qlcan.dll fail, which is how a missing driver refuses the load. The driver is searched for
// only in the application's directory and the system directories: the usual search would also
// try the current working directory, where anyone could plant a Ftd2xx.dll.
//
// Everything this file keeps is made at process attach, under the loader lock, before any other
// thread can call in: plain globals, no function-local statics (their guards would pull the C++
// runtime's exception support into the DLL) and no race.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "core/startup.h"
#include "platform/platform.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace qlcan::platform {

namespace {

uint64_t CounterFrequency = 1;  // of the performance counter, per second
// Auto-reset and not set at first: a setting that comes while nobody waits stays until the next
// wait, so no arrival is missed.
HANDLE ReceiveEvent = nullptr;
// A high-resolution waitable timer that ends sleeps and waits on time; null where Windows has none
// (before Windows 10 1803, and on some wine versions): then waits and sleeps end on the system
// timer's tick, about 16 ms. One thread at a time uses it: calls do not overlap, and the one that
// may run beside a wait (qlCAN_Send) never sleeps.
HANDLE FineTimer = nullptr;

void MakePlatformState() {
  LARGE_INTEGER frequency;
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
    CounterFrequency = static_cast<uint64_t>(frequency.QuadPart);
  }
  ReceiveEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  FineTimer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                     TIMER_ALL_ACCESS);
}

// Arms the fine timer to fire `ms` from now. False when there is none or it refuses.
bool ArmFineTimer(uint32_t ms) {
  if (FineTimer == nullptr) return false;
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, in 100 ns
  // Setting the timer also makes it unset, whatever an earlier wait left.
  return SetWaitableTimer(FineTimer, &due, 0, nullptr, nullptr, FALSE) != FALSE;
}

}  // namespace

uint32_t TickMs() {
  return static_cast<uint32_t>(GetTickCount());
}

uint64_t ClockUs() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  return ticks / CounterFrequency * 1000000u +
         ticks % CounterFrequency * 1000000u / CounterFrequency;
}

void SleepMs(uint32_t ms) {
  if (ms > 0 && ArmFineTimer(ms)) {
    WaitForSingleObject(FineTimer, INFINITE);
    return;
  }
  Sleep(ms);
}

void* RxEvent() {
  return ReceiveEvent;
}

void RxEventWait(void* event, uint32_t ms) {
  if (ms > 0 && ArmFineTimer(ms)) {
    HANDLE both[2] = {static_cast<HANDLE>(event), FineTimer};
    WaitForMultipleObjects(2, both, FALSE, INFINITE);
    return;
  }
  WaitForSingleObject(static_cast<HANDLE>(event), ms);
}

void* LoadDriver() {
  return LoadLibraryExW(L"Ftd2xx.dll", nullptr,
                        LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void* FindEntry(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace qlcan::platform

// Thread attach/detach and process detach do nothing: an open device stays open and the driver
// stays loaded until the process ends.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  qlcan::platform::MakePlatformState();
  return qlcan::Startup() ? TRUE : FALSE;
}
