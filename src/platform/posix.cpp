// Linux/POSIX side of the platform seam.
//
// The driver is a needed library of libqlcan.so (recorded at link time), so the dynamic loader
// itself refuses to load us, naming libftd2xx.so, when it cannot be found: an ELF constructor has
// no way to fail a load. Start-up still binds every entry point by name.
#include <dlfcn.h>
#include <pthread.h>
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

namespace {

// The driver's event record, as its Linux headers lay it out.
struct EventRecord {
  pthread_cond_t eCondVar;
  pthread_mutex_t eMutex;
  int iVar;
};

EventRecord Event;
bool EventMade = false;

}  // namespace

void* RxEvent() {
  if (EventMade) return &Event;
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0) return nullptr;
  // Deadlines on the monotonic clock: a change of the wall clock neither stretches nor cuts them.
  const bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                    pthread_mutex_init(&Event.eMutex, nullptr) == 0 &&
                    pthread_cond_init(&Event.eCondVar, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  if (!made) return nullptr;
  Event.iVar = 0;
  EventMade = true;
  return &Event;
}

void RxEventWait(void* event, uint32_t ms) {
  auto* record = static_cast<EventRecord*>(event);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ms / 1000u);
  deadline.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) deadline.tv_sec += 1, deadline.tv_nsec -= 1000000000L;
  // Lock, wait, unlock, nothing else: no driver call while the mutex is held.
  // One wake-up ends the wait: the caller looks at the queue again either way.
  pthread_mutex_lock(&record->eMutex);
  pthread_cond_timedwait(&record->eCondVar, &record->eMutex, &deadline);
  pthread_mutex_unlock(&record->eMutex);
}

void* LoadDriver() { return dlopen("libftd2xx.so", RTLD_NOW | RTLD_LOCAL); }

void* FindEntry(void* library, const char* name) { return dlsym(library, name); }

}  // namespace qlcan::platform

__attribute__((constructor)) static void QlcanOnLoad() { qlcan::Startup(); }
