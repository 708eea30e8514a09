#include "link/rx_event.h"

#include "core/device.h"
#include "core/module.h"
#include "platform/platform.h"

namespace qlcan {

namespace {

// Asked under the event's lock: true while nothing is queued, so the wait may block. A failed
// query is noted in `failed` (a bool).
bool QueueQuiet(void* failed) {
  uint32_t waiting = 0;
  if (Usb.GetQueueStatus(DeviceHandle, &waiting) != kFtOk) {
    *static_cast<bool*>(failed) = true;
    return false;
  }
  return waiting == 0;
}

}  // namespace

void RxEventRegister() {
  RxEventActive = false;
  if (!UsbHas(kUseSetEventNotification) || !DeviceHeld()) return;
  void* event = platform::RxEvent();
  if (event == nullptr) return;
  RxEventActive = Usb.SetEventNotification(DeviceHandle, kFtEventRxChar, event) == kFtOk;
}

void RxEventForget() {
  RxEventActive = false;
}

void RxIdle(uint32_t ms) {
  if (ms == 0) return;
  if (RxEventActive && DeviceHeld()) {
    bool failed = false;
    platform::RxEventWait(platform::RxEvent(), ms, QueueQuiet, &failed);
    if (!failed) return;
    // The caller meets the failure itself; meanwhile it must not spin on it.
  }
  platform::SleepMs(1);
}

}  // namespace qlcan
