// Finding, opening and closing adapters.
#include <cstring>

#include "can/adapter.h"
#include "core/device.h"
#include "core/module.h"
#include "qlcan.h"

namespace qlcan {

namespace {

uint32_t AdapterList[kAdapterListSize] = {};  // driver device indices of the adapters found
uint32_t AdapterCount = 0;                    // how many the latest listing found

// By-index queries take the index itself in the driver's pointer argument, so the result is a
// number in pointer form and must not be dereferenced.
void* IndexArgument(uint32_t index) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(index));
}

}  // namespace

void ForgetAdapters() {
  for (uint32_t& entry : AdapterList) entry = 0;
  AdapterCount = 0;
}

#ifdef QLCAN_SEAMS
namespace seam {
uint32_t (&AdapterList())[kAdapterListSize] {
  return qlcan::AdapterList;
}
uint32_t& AdapterCount() {
  return qlcan::AdapterCount;
}
}  // namespace seam
#endif

}  // namespace qlcan

using namespace qlcan;

extern "C" {

int32_t QLCAN_CALL qlCAN_ListDevices(void) {
  if (!UsbHas(kUseListDevices)) return -1;
  uint32_t count = 0;
  if (Usb().ListDevices(&count, nullptr, kFtListNumberOnly) != kFtOk) count = 0;
  uint32_t found = 0;
  for (uint32_t index = 0; index < count && found < kAdapterListSize; ++index) {
    char description[64] = {};
    const uint32_t flags = kFtListByIndex | kFtOpenByDescription;
    if (Usb().ListDevices(IndexArgument(index), description, flags) != kFtOk) continue;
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
  return static_cast<int32_t>(Usb().ListDevices(IndexArgument(AdapterList[listIndex]), buffer,
                                                kFtListByIndex | kFtOpenBySerialNumber));
}

// Selects by description alone and needs no listing; with several adapters attached,
// qlCAN_SerialOpen picks a particular one.
int32_t QLCAN_CALL qlCAN_Open(void) {
  if (!UsbHas(kUseClose | kUseOpenEx)) return kFtNotSupported;
  return static_cast<int32_t>(ReopenDeviceText(kAdapterDescription, kFtOpenByDescription));
}

int32_t QLCAN_CALL qlCAN_SerialOpen(const char* serialNumber) {
  if (!UsbHas(kUseClose | kUseOpenEx)) return kFtNotSupported;
  if (serialNumber == nullptr) return kFtInvalidParameter;
  return static_cast<int32_t>(ReopenDeviceText(serialNumber, kFtOpenBySerialNumber));
}

int32_t QLCAN_CALL qlCAN_Close(void) {
  if (!UsbHas(kUseClose)) return kFtNotSupported;
  return static_cast<int32_t>(CloseDevice());
}

int32_t QLCAN_CALL qlUSB_Close(void) {
  return qlCAN_Close();
}

}  // extern "C"
