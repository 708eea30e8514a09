/*
 * Resets the CAN state, then loads the driver and fills the Usb table through which device code
 * calls it.
 */
#include "core/startup.h"

#include <type_traits>

#include "core/module.h"
#include "platform/platform.h"

namespace qlcan {

void BindDriver(void* library) {
  ForEachEntry(Usb, [library](auto& slot, int i) {
    // Casting to each slot's own type lets one visitor bind every signature.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        platform::FindEntry(library, kUsbEntryNames[i]));
  });
}

bool Startup() {
  RxWriteIndex = 0;
  RxReadIndex = 0;
  for (uint32_t& entry : AdapterList) entry = 0;
  AdapterCount = 0;
  IdMode = 0;
  UsbLibrary = platform::LoadDriver();
  if (UsbLibrary == nullptr) return false;
  BindDriver(UsbLibrary);
  return true;
}

}  // namespace qlcan
