/*
 * RxEventRegister settles one flag, RxEventActive, and RxIdle reads it to choose between waiting
 * on the event and a 1 ms sleep.
 */
#include "link/rx_event.h"

#include "core/device.h"
#include "core/module.h"
#include "platform/platform.h"

namespace qlcan {

void RxEventRegister() {
  // Cleared first, so that each early return below leaves polling in force even when an earlier
  // device had the event registered.
  RxEventActive = false;
  if (!UsbHas(kUseSetEventNotification) || !DeviceHeld()) return;
  void* event = platform::RxEvent();
  if (event == nullptr) return;
  RxEventActive = Usb.SetEventNotification(DeviceHandle, kFtEventRxChar, event) == kFtOk;
}

void RxEventForget() {
  RxEventActive = false;
}

bool RxIdle(uint32_t ms) {
  if (ms == 0) return true;
  if (RxEventActive && DeviceHeld()) {
    // Asked before the wait, never during it: the platform's wait holds the event's mutex.
    uint32_t waiting = 0;
    if (Usb.GetQueueStatus(DeviceHandle, &waiting) != kFtOk) return false;
    if (waiting > 0) return true;
    platform::RxEventWait(platform::RxEvent(), ms < kRxEventSliceMs ? ms : kRxEventSliceMs);
    return true;
  }
  platform::SleepMs(1);
  return true;
}

}  // namespace qlcan
