#include "core/startup.h"

#include <type_traits>

#include "can/adapter.h"
#include "core/module.h"
#include "link/store.h"
#include "platform/platform.h"

namespace qlcan {

namespace {

void* UsbLibrary = nullptr;  // the loaded driver; never released
UsbApi UsbTable{};           // its entry points; written only by BindDriver

}  // namespace

const UsbApi& Usb() {
  return UsbTable;
}

void BindDriver(void* library) {
  ForEachEntry(UsbTable, [library](auto& slot, int i) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        platform::FindEntry(library, kUsbEntryNames[i]));
  });
}

bool Startup() {
  RxClear();
  ForgetAdapters();
  ResetIdMode();
  UsbLibrary = platform::LoadDriver();
  if (UsbLibrary == nullptr) return false;
  BindDriver(UsbLibrary);
  return true;
}

#ifdef QLCAN_SEAMS
namespace seam {
UsbApi& Usb() {
  return UsbTable;
}
void*& UsbLibrary() {
  return qlcan::UsbLibrary;
}
}  // namespace seam
#endif

}  // namespace qlcan
