// The driver's own thread: what falls due by the clock reaches the receive queues when it falls
// due, and receive events are set from here, as the driver's thread sets them.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "model.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace qlsim {

namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

#if defined(_WIN32)
// Auto-reset: a wake-up that comes while the thread is busy stays set until its next wait.
HANDLE WakeEvent() {
  static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// Set at process detach: from then on the thread touches nothing. Process exit ends the thread
// without its consent, and until it is gone the loader is tearing the modules down.
volatile LONG Ending = 0;
#else
std::condition_variable_any& Wake() {
  static auto* wake = new std::condition_variable_any;  // lives as long as the process
  return *wake;
}

bool& WakePending() {
  static bool pending = false;
  return pending;
}

// The clock thread, joined when the simulator unloads (dlclose or process exit), so that it
// leaves nothing behind; only in the process that started it (a forked child has no such thread).
std::thread* ClockThread = nullptr;
pid_t ClockProcess = 0;
bool Stopping = false;  // under Lock()
#endif

#if !defined(_WIN32)
// The Linux driver's event record: a condition variable, its mutex and a value.
struct EventRecord {
  pthread_cond_t eCondVar;
  pthread_mutex_t eMutex;
  int iVar;
};
#endif

// One pass under the lock: delivers what is due, unplugs what is planned, and collects the
// events to set. Returns the clock time of the next thing due.
uint64_t Pass(std::vector<void*>& events) {
  State& s = S();
  const uint64_t now = NowMs();
  uint64_t next = kNever;
  for (size_t i = 0; i < s.devices.size();) {
    Device& d = *s.devices[i];
    if (d.unplugAt != 0 && d.unplugAt <= now) {
      Unplug(i);  // the next device moves into place i
      continue;
    }
    Advance(d);
    if (d.eventDue) {
      d.eventDue = false;
      if (d.event != nullptr && (d.eventMask & 1u) != 0) events.push_back(d.event);
    }
    uint64_t due = NextDue(d);
    if (d.unplugAt != 0 && d.unplugAt < due) due = d.unplugAt;
    if (due < next) next = due;
    ++i;
  }
  events.insert(events.end(), s.orphanEvents.begin(), s.orphanEvents.end());
  s.orphanEvents.clear();
  return next;
}

#if defined(_WIN32)
// A native thread waiting on a native event: nothing of the C++ runtime's thread support runs on
// it, so its teardown at process exit cannot pull anything from under the thread.
DWORD WINAPI Run(void*) {
  static std::vector<void*> events;
  events.reserve(64);
  for (;;) {
    if (InterlockedCompareExchange(&Ending, 0, 0) != 0) Sleep(INFINITE);
    uint64_t next = kNever;
    {
      const Guard guard;
      events.clear();
      next = Pass(events);
      // Set under the state lock, as the least careful real driver sets them.
      for (void* event : events) SetRxEvent(event);
    }
    DWORD ms = INFINITE;
    if (next != kNever) {
      const uint64_t now = NowMs();
      ms = next <= now ? 0 : static_cast<DWORD>(std::min<uint64_t>(next - now, 0x7FFFFFFF));
    }
    WaitForSingleObject(WakeEvent(), ms);
  }
}
#else
void Run() {
  std::vector<void*> events;
  events.reserve(64);
  for (;;) {
    uint64_t next = kNever;
    {
      const Guard guard;
      events.clear();
      WakePending() = false;
      next = Pass(events);
      // Signalled under the state lock, as the least careful real driver signals (its reader
      // thread holds its queue lock): a waiter that calls the driver while it holds the event's
      // mutex deadlocks against this.
      for (void* event : events) SetRxEvent(event);
    }
    std::unique_lock<std::recursive_mutex> lock(Lock());
    if (Stopping) return;
    if (WakePending()) continue;
    if (next == kNever) {
      Wake().wait(lock, [] { return WakePending() || Stopping; });
    } else {
      Wake().wait_until(lock, MomentOf(next), [] { return WakePending() || Stopping; });
    }
    if (Stopping) return;
  }
}

// Runs when the simulator unloads: the clock thread stops and is joined.
__attribute__((destructor)) void StopClock() {
  if (ClockThread == nullptr || ClockProcess != getpid()) return;
  {
    const std::lock_guard<std::recursive_mutex> lock(Lock());
    Stopping = true;
    Wake().notify_all();
  }
  ClockThread->join();
  delete ClockThread;
  ClockThread = nullptr;
}
#endif

}  // namespace

void StartClock() {
#if defined(_WIN32)
  // Pinned: unloading the driver cannot take the code from under the thread.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&WakeEvent), &self);
  WakeEvent();
  const HANDLE thread = CreateThread(nullptr, 0, Run, nullptr, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
#else
  // The thread takes no signals: a program that waits for its own (sigwait, signalfd) keeps them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  ClockThread = new std::thread(Run);
  ClockProcess = getpid();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
}

void WakeClock() {
#if defined(_WIN32)
  SetEvent(WakeEvent());
#else
  WakePending() = true;
  Wake().notify_one();
#endif
}

void SetRxEvent(void* event) {
#if defined(_WIN32)
  SetEvent(static_cast<HANDLE>(event));
#else
  auto* record = static_cast<EventRecord*>(event);
  pthread_mutex_lock(&record->eMutex);
  pthread_cond_signal(&record->eCondVar);
  pthread_mutex_unlock(&record->eMutex);
#endif
}

void TouchRxEvent(void* event) {
#if defined(_WIN32)
  (void)event;
#else
  auto* record = static_cast<EventRecord*>(event);
  pthread_mutex_lock(&record->eMutex);
  pthread_mutex_unlock(&record->eMutex);
#endif
}

void Unplug(size_t index) {
  State& s = S();
  Device* d = s.devices[index].get();
  for (auto& [handle, device] : s.handles) {
    if (device == d) device = nullptr, s.detached[handle] = true;
  }
  void* event = d->open && (d->eventMask & 1u) != 0 ? d->event : nullptr;
  s.devices.erase(s.devices.begin() + static_cast<long>(index));
  if (event != nullptr) s.orphanEvents.push_back(event);
  WakeClock();
}

}  // namespace qlsim

#if defined(_WIN32)
// The driver's module entry: at detach the process is ending (the module is pinned, so nothing
// else detaches it), and the clock thread must no longer run.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) InterlockedExchange(&qlsim::Ending, 1);
  return TRUE;
}
#endif
