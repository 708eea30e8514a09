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
inline constexpr FtStatus kFtInvalidParameter = 6;
inline constexpr FtStatus kFtNotSupported = 17;

inline constexpr uint32_t kFtOpenBySerialNumber = 1;
inline constexpr uint32_t kFtOpenByDescription = 2;
inline constexpr uint32_t kFtListNumberOnly = 0x80000000u;
inline constexpr uint32_t kFtListByIndex = 0x40000000u;
inline constexpr uint32_t kFtPurgeRx = 1;
inline constexpr uint32_t kFtPurgeTx = 2;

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

// Entry points in binding order; each has a bit for UsbHas().
struct UsbApi {
  FtStatus(QL_FTAPI* Open)(int, FtHandle*);
  FtStatus(QL_FTAPI* OpenEx)(void*, uint32_t, FtHandle*);
  FtStatus(QL_FTAPI* ListDevices)(void*, void*, uint32_t);
  FtStatus(QL_FTAPI* Close)(FtHandle);
  FtStatus(QL_FTAPI* ResetDevice)(FtHandle);
  FtStatus(QL_FTAPI* Read)(FtHandle, void*, uint32_t, uint32_t*);
  FtStatus(QL_FTAPI* Write)(FtHandle, void*, uint32_t, uint32_t*);
  FtStatus(QL_FTAPI* Purge)(FtHandle, uint32_t);
  FtStatus(QL_FTAPI* SetTimeouts)(FtHandle, uint32_t, uint32_t);
  FtStatus(QL_FTAPI* GetQueueStatus)(FtHandle, uint32_t*);
  FtStatus(QL_FTAPI* GetStatus)(FtHandle, uint32_t*, uint32_t*, uint32_t*);
  FtStatus(QL_FTAPI* EE_Program)(FtHandle, FtProgramData*);
  FtStatus(QL_FTAPI* EE_Read)(FtHandle, FtProgramData*);
  FtStatus(QL_FTAPI* GetLatencyTimer)(FtHandle, uint8_t*);
  FtStatus(QL_FTAPI* SetLatencyTimer)(FtHandle, uint8_t);
  FtStatus(QL_FTAPI* SetBitMode)(FtHandle, uint8_t, uint8_t);
  FtStatus(QL_FTAPI* GetBitMode)(FtHandle, uint8_t*);
  FtStatus(QL_FTAPI* SetUSBParameters)(FtHandle, uint32_t, uint32_t);
};

inline constexpr int kUsbEntryCount = 18;

// Export names, in the order of UsbApi's members.
inline constexpr const char* kUsbEntryNames[kUsbEntryCount] = {
    "FT_Open",        "FT_OpenEx",      "FT_ListDevices",      "FT_Close",
    "FT_ResetDevice", "FT_Read",        "FT_Write",            "FT_Purge",
    "FT_SetTimeouts", "FT_GetQueueStatus", "FT_GetStatus",     "FT_EE_Program",
    "FT_EE_Read",     "FT_GetLatencyTimer", "FT_SetLatencyTimer", "FT_SetBitMode",
    "FT_GetBitMode",  "FT_SetUSBParameters"};

// Calls visit(slot, index) for every entry point of `api`, in UsbApi order.
template <typename Api, typename Visit>
void ForEachEntry(Api& api, Visit&& visit) {
  int i = 0;
  visit(api.Open, i++), visit(api.OpenEx, i++), visit(api.ListDevices, i++), visit(api.Close, i++);
  visit(api.ResetDevice, i++), visit(api.Read, i++), visit(api.Write, i++), visit(api.Purge, i++);
  visit(api.SetTimeouts, i++), visit(api.GetQueueStatus, i++), visit(api.GetStatus, i++);
  visit(api.EE_Program, i++), visit(api.EE_Read, i++), visit(api.GetLatencyTimer, i++);
  visit(api.SetLatencyTimer, i++), visit(api.SetBitMode, i++), visit(api.GetBitMode, i++);
  visit(api.SetUSBParameters, i++);
}

// One bit per entry point, in UsbApi order.
enum UsbEntry : uint32_t {
  kUseOpen = 1u << 0,
  kUseOpenEx = 1u << 1,
  kUseListDevices = 1u << 2,
  kUseClose = 1u << 3,
  kUseResetDevice = 1u << 4,
  kUseRead = 1u << 5,
  kUseWrite = 1u << 6,
  kUsePurge = 1u << 7,
  kUseSetTimeouts = 1u << 8,
  kUseGetQueueStatus = 1u << 9,
  kUseGetStatus = 1u << 10,
  kUseEeProgram = 1u << 11,
  kUseEeRead = 1u << 12,
  kUseGetLatencyTimer = 1u << 13,
  kUseSetLatencyTimer = 1u << 14,
  kUseSetBitMode = 1u << 15,
  kUseGetBitMode = 1u << 16,
  kUseSetUsbParameters = 1u << 17,
};

// What a link-protocol exchange needs: a write, then queue queries and reads.
inline constexpr uint32_t kUseLink = kUseWrite | kUseGetQueueStatus | kUseRead;

}  // namespace qlcan
