// The driver entry-point table: the only way any part of the library reaches the USB chip.
//
// Contract of the driver, as the library relies on it (statuses: 0 = success, every other value
// the driver's own and passed through unchanged where a call returns a status):
//   Open(index, &handle)            open the driver's device `index`, store its handle
//   OpenEx(text, kind, &handle)     open by serial number (kind 1) or description (kind 2)
//   ListDevices(a1, a2, flags)      0x80000000: *a1 = device count, a2 unused;
//                                   0x40000001/0x40000002: a1 carries a device index as a value,
//                                   a2 receives its serial number/description, terminated
//   Close(h), ResetDevice(h)
//   Read(h, buf, n, &got)           waits until n bytes arrived or the read time-out passed;
//                                   success with got < n on a time-out
//   Write(h, buf, n, &sent)
//   Purge(h, 1 = receive | 2 = transmit), SetTimeouts(h, readMs, writeMs)
//   GetQueueStatus(h, &count)       bytes waiting in the receive queue, readable at once
//   GetStatus(h, &rx, &tx, &events)
//   EE_Program(h, record), EE_Read(h, record)   the identity record (FtProgramData)
//   GetLatencyTimer(h, &ms), SetLatencyTimer(h, ms)   one-byte value
//   SetBitMode(h, mask, mode), GetBitMode(h, &pins)   pins: present levels, one byte
//   SetUSBParameters(h, inSize, outSize)
//   SetEventNotification(h, mask, event)   sets `event` whenever an event of `mask` occurs
//                                   (1 = bytes received); optional: without it the library polls
// Out-parameters are written at their declared width only (one byte for the UCHAR ones).
#pragma once

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define QL_FTAPI __stdcall
#else
#define QL_FTAPI
#endif

namespace qlcan {

using FtHandle = void*;    // pointer-sized; never squeezed into 32 bits
using FtStatus = uint32_t;

inline constexpr FtStatus kFtOk = 0;
inline constexpr FtStatus kFtInvalidHandle = 1;
inline constexpr FtStatus kFtInvalidParameter = 6;
inline constexpr FtStatus kFtNotSupported = 17;

inline constexpr uint32_t kFtOpenBySerialNumber = 1;
inline constexpr uint32_t kFtOpenByDescription = 2;
inline constexpr uint32_t kFtListNumberOnly = 0x80000000u;
inline constexpr uint32_t kFtListByIndex = 0x40000000u;
inline constexpr uint32_t kFtPurgeRx = 1;
inline constexpr uint32_t kFtPurgeTx = 2;
inline constexpr uint32_t kFtEventRxChar = 1;

// The driver's program-data record, the whole published layout (its latest version, 5), field by
// field, so that a driver filling it never writes past our end.
struct FtProgramData {
  uint32_t Signature1;  // 0x00000000
  uint32_t Signature2;  // 0xFFFFFFFF
  uint32_t Version;
  uint16_t VendorId;
  uint16_t ProductId;
  char* Manufacturer;
  char* ManufacturerId;
  char* Description;
  char* SerialNumber;
  uint16_t MaxPower;
  uint16_t PnP;
  uint16_t SelfPowered;
  uint16_t RemoteWakeup;
  // Rev4 (version 0)
  uint8_t Rev4, IsoIn, IsoOut, PullDownEnable, SerNumEnable, USBVersionEnable;
  uint16_t USBVersion;
  // Rev5 (version 1)
  uint8_t Rev5, IsoInA, IsoInB, IsoOutA, IsoOutB, PullDownEnable5, SerNumEnable5,
      USBVersionEnable5;
  uint16_t USBVersion5;
  uint8_t AIsHighCurrent, BIsHighCurrent, IFAIsFifo, IFAIsFifoTar, IFAIsFastSer, AIsVCP, IFBIsFifo,
      IFBIsFifoTar, IFBIsFastSer, BIsVCP;
  // Rev6 (version 2)
  uint8_t UseExtOsc, HighDriveIOs, EndpointSize, PullDownEnableR, SerNumEnableR, InvertTXD,
      InvertRXD, InvertRTS, InvertCTS, InvertDTR, InvertDSR, InvertDCD, InvertRI, Cbus0, Cbus1,
      Cbus2, Cbus3, Cbus4, RIsD2XX;
  // Rev7 (version 3)
  uint8_t PullDownEnable7, SerNumEnable7, ALSlowSlew, ALSchmittInput, ALDriveCurrent, AHSlowSlew,
      AHSchmittInput, AHDriveCurrent, BLSlowSlew, BLSchmittInput, BLDriveCurrent, BHSlowSlew,
      BHSchmittInput, BHDriveCurrent, IFAIsFifo7, IFAIsFifoTar7, IFAIsFastSer7, AIsVCP7, IFBIsFifo7,
      IFBIsFifoTar7, IFBIsFastSer7, BIsVCP7, PowerSaveEnable;
  // Rev8 (version 4)
  uint8_t PullDownEnable8, SerNumEnable8, ASlowSlew, ASchmittInput, ADriveCurrent, BSlowSlew,
      BSchmittInput, BDriveCurrent, CSlowSlew, CSchmittInput, CDriveCurrent, DSlowSlew,
      DSchmittInput, DDriveCurrent, ARIIsTXDEN, BRIIsTXDEN, CRIIsTXDEN, DRIIsTXDEN, AIsVCP8,
      BIsVCP8, CIsVCP8, DIsVCP8;
  // Rev9 (version 5)
  uint8_t PullDownEnableH, SerNumEnableH, ACSlowSlewH, ACSchmittInputH, ACDriveCurrentH,
      ADSlowSlewH, ADSchmittInputH, ADDriveCurrentH, Cbus0H, Cbus1H, Cbus2H, Cbus3H, Cbus4H, Cbus5H,
      Cbus6H, Cbus7H, Cbus8H, Cbus9H, IsFifoH, IsFifoTarH, IsFastSerH, IsFT1248H, FT1248CpolH,
      FT1248LsbH, FT1248FlowControlH, IsVCPH, PowerSaveEnableH;
};
static_assert(sizeof(FtProgramData) == (sizeof(void*) == 8 ? 176 : 160));

// The driver's entry points, one row each: export name, UsbApi member, parameter list (every
// entry point returns an FtStatus and takes the driver's calling convention). The member order is
// the binding order; everything below is generated from this one list.
#define QLCAN_USB_ENTRIES(X)                                                   \
  X(FT_Open, Open, (int, FtHandle*))                                           \
  X(FT_OpenEx, OpenEx, (void*, uint32_t, FtHandle*))                           \
  X(FT_ListDevices, ListDevices, (void*, void*, uint32_t))                     \
  X(FT_Close, Close, (FtHandle))                                               \
  X(FT_ResetDevice, ResetDevice, (FtHandle))                                   \
  X(FT_Read, Read, (FtHandle, void*, uint32_t, uint32_t*))                     \
  X(FT_Write, Write, (FtHandle, void*, uint32_t, uint32_t*))                   \
  X(FT_Purge, Purge, (FtHandle, uint32_t))                                     \
  X(FT_SetTimeouts, SetTimeouts, (FtHandle, uint32_t, uint32_t))               \
  X(FT_GetQueueStatus, GetQueueStatus, (FtHandle, uint32_t*))                  \
  X(FT_GetStatus, GetStatus, (FtHandle, uint32_t*, uint32_t*, uint32_t*))      \
  X(FT_EE_Program, EE_Program, (FtHandle, FtProgramData*))                     \
  X(FT_EE_Read, EE_Read, (FtHandle, FtProgramData*))                           \
  X(FT_GetLatencyTimer, GetLatencyTimer, (FtHandle, uint8_t*))                 \
  X(FT_SetLatencyTimer, SetLatencyTimer, (FtHandle, uint8_t))                  \
  X(FT_SetBitMode, SetBitMode, (FtHandle, uint8_t, uint8_t))                   \
  X(FT_GetBitMode, GetBitMode, (FtHandle, uint8_t*))                           \
  X(FT_SetUSBParameters, SetUSBParameters, (FtHandle, uint32_t, uint32_t))  \
  X(FT_SetEventNotification, SetEventNotification, (FtHandle, uint32_t, void*))

// The table: a slot is null when the driver lacks the entry point.
struct UsbApi {
#define QLCAN_USB_SLOT(name, member, params) FtStatus(QL_FTAPI* member) params;
  QLCAN_USB_ENTRIES(QLCAN_USB_SLOT)
#undef QLCAN_USB_SLOT
};

// Position of each entry point in the table.
enum UsbEntryIndex : int {
#define QLCAN_USB_INDEX(name, member, params) kEntry##member,
  QLCAN_USB_ENTRIES(QLCAN_USB_INDEX)
#undef QLCAN_USB_INDEX
      kUsbEntryCount
};

// One bit per entry point, for UsbHas(): kUseOpen, kUseEE_Program, ...
enum UsbEntry : uint32_t {
#define QLCAN_USB_BIT(name, member, params) kUse##member = 1u << kEntry##member,
  QLCAN_USB_ENTRIES(QLCAN_USB_BIT)
#undef QLCAN_USB_BIT
};

// Export names, in table order.
inline constexpr const char* kUsbEntryNames[kUsbEntryCount] = {
#define QLCAN_USB_NAME(name, member, params) #name,
    QLCAN_USB_ENTRIES(QLCAN_USB_NAME)
#undef QLCAN_USB_NAME
};

// Every row is a slot of one function pointer, and every entry point has a bit.
static_assert(sizeof(UsbApi) == kUsbEntryCount * sizeof(FtStatus(QL_FTAPI*)(FtHandle)));
static_assert(kUsbEntryCount <= 32);

// Calls visit(slot, index) for every entry point of `api`, in table order.
template <typename Api, typename Visit>
void ForEachEntry(Api& api, Visit&& visit) {
#define QLCAN_USB_VISIT(name, member, params) visit(api.member, kEntry##member);
  QLCAN_USB_ENTRIES(QLCAN_USB_VISIT)
#undef QLCAN_USB_VISIT
}

// True when `api` has every entry point in `entries` (UsbEntry bits). No loop: with constant
// `entries` only the slots asked for are tested.
inline bool UsbApiHas(const UsbApi& api, uint32_t entries) {
  return true
#define QLCAN_USB_TEST(name, member, params) \
  &&((entries & kUse##member) == 0 || api.member != nullptr)
      QLCAN_USB_ENTRIES(QLCAN_USB_TEST)
#undef QLCAN_USB_TEST
      ;
}

// What a link-protocol exchange needs: a write, then queue queries and reads.
inline constexpr uint32_t kUseLink = kUseWrite | kUseGetQueueStatus | kUseRead;

}  // namespace qlcan
