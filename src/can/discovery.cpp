// Finding, opening and closing adapters.
#include <cstring>

#include "can/adapter.h"
#include "core/module.h"
#include "platform/platform.h"
#include "qlcan.h"

namespace qlcan {

namespace {

constexpr uint32_t kSleepBeforeOpenMs = 100;
constexpr uint32_t kSleepAfterOpenMs = 500;

// Close, settle, open, settle: the adapter needs the pauses around a re-open.
FtStatus ReopenBy(const char* text, uint32_t kind) {
  Usb.Close(DeviceHandle);
  platform::SleepMs(kSleepBeforeOpenMs);
  FtHandle opened = nullptr;
  const FtStatus status = Usb.OpenEx(const_cast<char*>(text), kind, &opened);
  if (status == kFtOk) DeviceHandle = opened;
  platform::SleepMs(kSleepAfterOpenMs);
  return status;
}

void* IndexArgument(uint32_t index) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(index));
}

}  // namespace

FtStatus CloseDevice() {
  return Usb.Close(DeviceHandle);
}

}  // namespace qlcan

using namespace qlcan;

extern "C" {

int32_t QLCAN_CALL qlCAN_ListDevices(void) {
  if (!UsbHas(kUseListDevices)) return -1;
  uint32_t count = 0;
  if (Usb.ListDevices(&count, nullptr, kFtListNumberOnly) != kFtOk) count = 0;
  uint32_t found = 0;
  for (uint32_t index = 0; index < count && found < kAdapterListSize; ++index) {
    char description[64] = {};
    const uint32_t flags = kFtListByIndex | kFtOpenByDescription;
    if (Usb.ListDevices(IndexArgument(index), description, flags) != kFtOk) continue;
    // Exact match, terminator included: a longer text or another case is no adapter.
    if (std::memcmp(description, kAdapterDescription, sizeof kAdapterDescription) == 0) {
      AdapterList[found++] = index;
    }
  }
  AdapterCount = found;
  return static_cast<int32_t>(found);
}

int32_t QLCAN_CALL qlCAN_GetSerial(uint32_t listIndex, char* buffer) {
  if (!UsbHas(kUseListDevices)) return kFtNotSupported;
  // A position the latest listing did not fill would name a device nobody chose.
  if (buffer == nullptr || listIndex >= AdapterCount) return kFtInvalidParameter;
  return static_cast<int32_t>(Usb.ListDevices(IndexArgument(AdapterList[listIndex]), buffer,
                                              kFtListByIndex | kFtOpenBySerialNumber));
}

int32_t QLCAN_CALL qlCAN_Open(void) {
  if (!UsbHas(kUseClose | kUseOpenEx)) return kFtNotSupported;
  return static_cast<int32_t>(ReopenBy(kAdapterDescription, kFtOpenByDescription));
}

int32_t QLCAN_CALL qlCAN_SerialOpen(const char* serialNumber) {
  if (!UsbHas(kUseClose | kUseOpenEx)) return kFtNotSupported;
  if (serialNumber == nullptr) return kFtInvalidParameter;
  return static_cast<int32_t>(ReopenBy(serialNumber, kFtOpenBySerialNumber));
}

int32_t QLCAN_CALL qlCAN_Close(void) {
  if (!UsbHas(kUseClose)) return kFtNotSupported;
  return static_cast<int32_t>(CloseDevice());
}

int32_t QLCAN_CALL qlUSB_Close(void) {
  return qlCAN_Close();
}

}  // extern "C"
