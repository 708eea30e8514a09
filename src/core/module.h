// The shape of the library's module state: one set per process, shared by every export, all
// static and of fixed size. Each part lives in the file that owns it, in an anonymous namespace
// there, and is changed only through that file's functions: the driver table in core/startup,
// the held device in core/device, the identifier mode in can/traffic, the adapter listing in
// can/discovery, the ring and the response slot in link/store, the pump's bytes and the response
// wait in link/pump, the receive event in link/rx_event. Calls must not overlap; nothing here is
// locked.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "core/usb_api.h"
#include "qlcan.h"

namespace qlcan {

// ---- Core ----
// The loaded driver's entry points; a slot is null when the driver lacks it.
const UsbApi& Usb();

// True when the driver has every entry point in `entries` (UsbEntry bits).
inline bool UsbHas(uint32_t entries) {
  return UsbApiHas(Usb(), entries);
}

// ---- Adapter discovery ----
inline constexpr int kAdapterListSize = 16;

// ---- Receive store ----
struct RxRecord {
  uint32_t Identifier;  // as the adapter sent it, bit 31 included
  uint8_t Dlc;          // as sent; not limited to 0..8
  uint8_t Data[8];      // always all eight bytes
  uint32_t TimeStamp;   // the adapter's, uninterpreted
};

inline constexpr uint16_t kRxRingSize = 50000;

inline constexpr uint16_t kResponseSlotSize = 1000;
// The largest payload taken in is 299 bytes, less type and sub-code.
inline constexpr uint16_t kMaxResponseLength = 297;
static_assert(kMaxResponseLength == QL_RESPONSE_MAX);

// ---- Receive pump ----
// Bytes read from the driver and not yet parsed are held in a buffer of this size.
inline constexpr uint32_t kPumpBufferSize = 8192;

}  // namespace qlcan
