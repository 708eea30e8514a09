// Direct calls on the USB chip: one driver call each, nothing framed, nothing pumped. Bytes read or
// purged here bypass the receive pump, so they never reach the CAN ring or the response slot.
#include "core/device.h"
#include "core/module.h"
#include "link/pump.h"
#include "qlcan.h"

using namespace qlcan;

namespace {

constexpr int32_t kCountFailed = -1;

// The driver takes the device index of a by-index listing in its pointer argument, as a value.
void* IndexArgument(uint32_t index) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(index));
}

int32_t Status(FtStatus status) {
  return static_cast<int32_t>(status);
}

int32_t ListByIndex(uint32_t deviceIndex, char* buffer, uint32_t selector) {
  if (buffer == nullptr) return Status(kFtInvalidParameter);
  if (!UsbHas(kUseListDevices)) return Status(kFtNotSupported);
  return Status(Usb().ListDevices(IndexArgument(deviceIndex), buffer, kFtListByIndex | selector));
}

int32_t Purge(uint32_t mask) {
  if (!UsbHas(kUsePurge)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  return Status(Usb().Purge(HeldHandle(), mask));
}

}  // namespace

extern "C" {

int32_t QLCAN_CALL qlUSB_Open(void) {
  if (!UsbHas(kUseOpen)) return Status(kFtNotSupported);
  return Status(OpenDeviceIndex(0));
}

int32_t QLCAN_CALL qlUSB_ListDevices(void) {
  if (!UsbHas(kUseListDevices)) return kCountFailed;
  uint32_t count = 0;
  if (Usb().ListDevices(&count, nullptr, kFtListNumberOnly) != kFtOk) return kCountFailed;
  return static_cast<int32_t>(count);
}

int32_t QLCAN_CALL qlUSB_GetSerial(uint32_t deviceIndex, char* buffer) {
  return ListByIndex(deviceIndex, buffer, kFtOpenBySerialNumber);
}

int32_t QLCAN_CALL qlUSB_GetDesc(uint32_t deviceIndex, char* buffer) {
  return ListByIndex(deviceIndex, buffer, kFtOpenByDescription);
}

int32_t QLCAN_CALL qlUSB_Read(uint8_t* buffer, uint32_t count) {
  if (buffer == nullptr || !UsbHas(kUseRead) || !DeviceHeld()) return kCountFailed;
  uint32_t got = 0;
  if (Usb().Read(HeldHandle(), buffer, count, &got) != kFtOk) return kCountFailed;
  return static_cast<int32_t>(got);
}

int32_t QLCAN_CALL qlUSB_Write(const uint8_t* buffer, uint32_t count) {
  if (buffer == nullptr) return Status(kFtInvalidParameter);
  if (!UsbHas(kUseWrite)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  uint32_t sent = 0;
  // The driver's write takes a non-const buffer but only reads it.
  return Status(Usb().Write(HeldHandle(), const_cast<uint8_t*>(buffer), count, &sent));
}

int32_t QLCAN_CALL qlUSB_PurgeRX(void) {
  if (UsbHas(kUsePurge)) PumpDiscard();  // what the pump held came from the purged queue
  return Purge(kFtPurgeRx);
}

int32_t QLCAN_CALL qlUSB_PurgeTX(void) {
  return Purge(kFtPurgeTx);
}

int32_t QLCAN_CALL qlUSB_ResetDevice(void) {
  if (!UsbHas(kUseResetDevice)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  PumpDiscard();  // the reset empties the chip's queue; a frame half taken in would never end
  return Status(Usb().ResetDevice(HeldHandle()));
}

int32_t QLCAN_CALL qlUSB_GetQueueStatus(void) {
  if (!UsbHas(kUseGetQueueStatus) || !DeviceHeld()) return kCountFailed;
  uint32_t count = 0;
  if (Usb().GetQueueStatus(HeldHandle(), &count) != kFtOk) return kCountFailed;
  return static_cast<int32_t>(count);
}

int32_t QLCAN_CALL qlUSB_GetStatus(uint32_t* rxBytes, uint32_t* txBytes) {
  if (rxBytes == nullptr || txBytes == nullptr) return Status(kFtInvalidParameter);
  if (!UsbHas(kUseGetStatus)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  uint32_t events = 0;  // not handed out
  return Status(Usb().GetStatus(HeldHandle(), rxBytes, txBytes, &events));
}

int32_t QLCAN_CALL qlUSB_SetBitMode(uint8_t mask, uint8_t mode) {
  if (!UsbHas(kUseSetBitMode)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  return Status(Usb().SetBitMode(HeldHandle(), mask, mode));
}

int32_t QLCAN_CALL qlUSB_GetBitMode(uint8_t* pins) {
  if (pins == nullptr) return Status(kFtInvalidParameter);
  if (!UsbHas(kUseGetBitMode)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  return Status(Usb().GetBitMode(HeldHandle(), pins));
}

int32_t QLCAN_CALL qlUSB_SetLatencyTimer(uint8_t latency) {
  if (!UsbHas(kUseSetLatencyTimer)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  return Status(Usb().SetLatencyTimer(HeldHandle(), latency));
}

int32_t QLCAN_CALL qlUSB_GetLatencyTimer(uint8_t* latency) {
  if (latency == nullptr) return Status(kFtInvalidParameter);
  if (!UsbHas(kUseGetLatencyTimer)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  return Status(Usb().GetLatencyTimer(HeldHandle(), latency));
}

int32_t QLCAN_CALL qlUSB_SetUSBParameters(uint32_t inTransferSize, uint32_t outTransferSize) {
  if (!UsbHas(kUseSetUSBParameters)) return Status(kFtNotSupported);
  if (!DeviceHeld()) return Status(kFtInvalidHandle);
  return Status(Usb().SetUSBParameters(HeldHandle(), inTransferSize, outTransferSize));
}

}  // extern "C"
