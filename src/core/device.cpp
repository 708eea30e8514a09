#include "core/device.h"

#include "core/module.h"
#include "link/pump.h"
#include "link/rx_event.h"
#include "platform/platform.h"

namespace qlcan {

namespace {

FtHandle DeviceHandle = nullptr;  // the held device, null when none

constexpr uint32_t kSleepBeforeOpenMs = 100;
constexpr uint32_t kSleepAfterOpenMs = 500;

// Every successful open passes here: the one place where a new handle becomes the held one.
// Bytes the pump holds came from the earlier session; the new handle gets its receive event.
void Adopt(FtHandle opened) {
  DeviceHandle = opened;
  PumpDiscard();
  RxEventRegister();
}

// Every close passes here: the one place where the held handle is given up.
FtStatus Release() {
  const FtStatus status = Usb().Close(DeviceHandle);
  DeviceHandle = nullptr;
  PumpDiscard();
  RxEventForget();
  return status;
}

// The open gets a handle of its own: a refused open may write into it, and the held one stays.
// One close per open: once the new open succeeded, the device held before is closed, or it would
// stay open in the driver (and refuse every later open) for the life of the process.
template <typename Open>
FtStatus OpenWith(Open&& open) {
  FtHandle opened = nullptr;
  const FtStatus status = open(&opened);
  if (status != kFtOk || opened == nullptr) return status;
  if (DeviceHeld() && DeviceHandle != opened && UsbHas(kUseClose)) Usb().Close(DeviceHandle);
  Adopt(opened);
  return status;
}

template <typename Open>
FtStatus Reopen(Open&& open) {
  if (DeviceHeld()) Release();
  platform::SleepMs(kSleepBeforeOpenMs);
  const FtStatus status = OpenWith(open);
  platform::SleepMs(kSleepAfterOpenMs);
  return status;
}

}  // namespace

bool DeviceHeld() {
  return DeviceHandle != nullptr;
}

FtHandle HeldHandle() {
  return DeviceHandle;
}

FtStatus OpenDeviceIndex(int index) {
  return OpenWith([index](FtHandle* opened) { return Usb().Open(index, opened); });
}

FtStatus OpenDeviceText(const char* text, uint32_t kind) {
  return OpenWith([text, kind](FtHandle* opened) {
    // The driver takes the text through a non-const pointer but only reads it.
    return Usb().OpenEx(const_cast<char*>(text), kind, opened);
  });
}

FtStatus CloseDevice() {
  if (!DeviceHeld()) return kFtInvalidHandle;
  return Release();
}

bool WriteWhole(const uint8_t* bytes, uint32_t count) {
  // Every pass writes at least one byte, so this ends after `count` passes at most.
  uint32_t done = 0;
  while (done < count) {
    uint32_t sent = 0;
    // The driver's write takes a non-const buffer but only reads it.
    const FtStatus status =
        Usb().Write(DeviceHandle, const_cast<uint8_t*>(bytes + done), count - done, &sent);
    if (status != kFtOk || sent == 0) return false;
    done += sent < count - done ? sent : count - done;
  }
  return true;
}

FtStatus ReopenDeviceIndex(int index) {
  return Reopen([index](FtHandle* opened) { return Usb().Open(index, opened); });
}

FtStatus ReopenDeviceText(const char* text, uint32_t kind) {
  return Reopen([text, kind](FtHandle* opened) {
    return Usb().OpenEx(const_cast<char*>(text), kind, opened);
  });
}

#ifdef QLCAN_SEAMS
namespace seam {
FtHandle& DeviceHandle() {
  return qlcan::DeviceHandle;
}
}  // namespace seam
#endif

}  // namespace qlcan
