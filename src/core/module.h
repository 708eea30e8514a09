// The library's module state: one set per process, shared by every export, all static and of
// fixed size. Calls must not overlap; nothing here is locked.
#pragma once

#include <cstdint>

#include "core/usb_api.h"
#include "qlcan.h"

namespace qlcan {

// ---- Core ----
extern void* UsbLibrary;     // the loaded driver; never released
extern UsbApi Usb;           // its entry points; a slot is null when the driver lacks it
extern FtHandle DeviceHandle;  // the held device, null when none; written by core/device only
extern uint8_t IdMode;       // 1: bit 31 set on outgoing, cleared on received identifiers

// True when the driver has every entry point in `entries` (UsbEntry bits).
inline bool UsbHas(uint32_t entries) {
  return UsbApiHas(Usb, entries);
}

// ---- Adapter discovery ----
inline constexpr int kAdapterListSize = 16;
extern uint32_t AdapterList[kAdapterListSize];  // driver device indices of the adapters found
extern uint32_t AdapterCount;                   // how many the latest listing found

// ---- Receive store ----
struct RxRecord {
  uint32_t Identifier;  // as the adapter sent it, bit 31 included
  uint8_t Dlc;          // as sent; not limited to 0..8
  uint8_t Data[8];      // always all eight bytes
  uint32_t TimeStamp;   // the adapter's, uninterpreted
};

inline constexpr uint16_t kRxRingSize = 50000;
extern RxRecord RxRing[kRxRingSize];
extern uint16_t RxWriteIndex;  // slot written most recently
extern uint16_t RxReadIndex;   // slot handed out most recently; equal indices: empty
extern uint32_t RxDropped;     // frames the full ring dropped since load, wrapping at 2^32

inline constexpr uint16_t kResponseSlotSize = 1000;
// The largest payload taken in is 299 bytes, less type and sub-code.
inline constexpr uint16_t kMaxResponseLength = 297;
static_assert(kMaxResponseLength == QL_RESPONSE_MAX);
extern uint8_t ResponseSlot[kResponseSlotSize];
extern uint16_t ResponseLength;  // 0: nothing pending
extern uint8_t ResponseType;     // payload type of the pending response (0x33 or 0x41)
extern uint8_t ResponseSubCode;  // its sub-code
extern bool ResponseFresh;       // posted after the command now waiting was written

extern uint32_t WaitStart;  // tick at which the current response wait began

// ---- Receive pump ----
// Bytes read from the driver and not yet parsed: [PumpStart, PumpEnd) of PumpBuffer. Between runs
// this is a frame still arriving, or what followed an awaited answer.
inline constexpr uint32_t kPumpBufferSize = 8192;
extern uint8_t PumpBuffer[kPumpBufferSize];
extern uint32_t PumpStart;
extern uint32_t PumpEnd;

// True while the receive event is registered on the held device: waits block on it.
extern bool RxEventActive;

}  // namespace qlcan
