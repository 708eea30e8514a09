#include "link/rx_event.h"

#include "core/device.h"
#include "core/module.h"
#include "platform/platform.h"

namespace qlcan {

namespace {

bool RxEventActive = false;  // registered on the held device: waits block on it

}  // namespace

void RxEventRegister() {
  RxEventActive = false;
  if (!UsbHas(kUseSetEventNotification) || !DeviceHeld()) return;
  void* event = platform::RxEvent();
  if (event == nullptr) return;
  RxEventActive = Usb().SetEventNotification(HeldHandle(), kFtEventRxChar, event) == kFtOk;
}

void RxEventForget() {
  RxEventActive = false;
}

bool RxIdle(uint32_t ms) {
  if (ms == 0) return true;
  if (RxEventActive && DeviceHeld()) {
    // Asked before the wait, never during it: the platform's wait holds the event's mutex.
    uint32_t waiting = 0;
    if (Usb().GetQueueStatus(HeldHandle(), &waiting) != kFtOk) return false;
    if (waiting > 0) return true;
  }
  RxBlock(ms);
  return true;
}

void RxBlock(uint32_t ms) {
  if (ms == 0) return;
  if (RxEventActive && DeviceHeld()) {
    platform::RxEventWait(platform::RxEvent(), ms < kRxEventSliceMs ? ms : kRxEventSliceMs);
    return;
  }
  platform::SleepMs(1);
}

#ifdef QLCAN_SEAMS
namespace seam {
bool& RxEventActive() {
  return qlcan::RxEventActive;
}
}  // namespace seam
#endif

}  // namespace qlcan
