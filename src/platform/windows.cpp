// Windows side of the platform seam.
//
// Start-up runs in DllMain at process attach; returning FALSE there makes the application's load
// of qlcan.dll fail, which is how a missing driver refuses the load. The driver is searched for
// only in the application's directory and the system directories: the usual search would also
// try the current working directory, where anyone could plant a Ftd2xx.dll.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "core/startup.h"
#include "platform/platform.h"

namespace qlcan::platform {

uint32_t TickMs() {
  return static_cast<uint32_t>(GetTickCount());
}

uint64_t ClockUs() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

void SleepMs(uint32_t ms) {
  Sleep(ms);
}

void* RxEvent() {
  // Auto-reset and not set at first: a setting that comes while nobody waits stays until the
  // next wait, so no arrival is missed and the question before the wait is not needed.
  static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

void RxEventWait(void* event, uint32_t ms, bool (*)(void* context), void*) {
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
  return qlcan::Startup() ? TRUE : FALSE;
}
