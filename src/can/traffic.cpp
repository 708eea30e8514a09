// Setting up the CAN side, sending and receiving CAN frames.
#include <cstring>

#include "can/adapter.h"
#include "core/device.h"
#include "core/module.h"
#include "link/frame.h"
#include "link/pump.h"
#include "link/store.h"
#include "qlcan.h"

namespace qlcan {

namespace {

uint8_t IdMode = 0;  // 1: bit 31 set on outgoing, cleared on received identifiers

// In identifier mode 1 bit 31 is set on every identifier sent and cleared on every one received.
constexpr uint8_t kIdModeBit31 = 1;
constexpr uint32_t kIdBit31 = 0x80000000u;

// The set-up command: 0x32 0x00, a zero byte, the set-up value (BE32), the identifier mode.
constexpr uint16_t kSetupPayload = 8;
constexpr uint8_t kSetupAnswerLength = 1;

// The chip then passes received bytes on after 1 ms instead of holding them for its default 16 ms.
constexpr uint8_t kCanLatencyMs = 1;

}  // namespace

void ResetIdMode() {
  IdMode = 0;
}

#ifdef QLCAN_SEAMS
namespace seam {
uint8_t& IdMode() {
  return qlcan::IdMode;
}
}  // namespace seam
#endif

}  // namespace qlcan

using namespace qlcan;

extern "C" {

int32_t QLCAN_CALL qlCAN_Init(uint32_t setupValue, uint8_t idMode) {
  if (!UsbHas(kUseLink | kUseSetLatencyTimer) || !DeviceHeld()) return 1;
  IdMode = idMode;  // stands whatever the adapter answers

  uint8_t payload[kSetupPayload] = {kTypeServiceCommand, kCmdCanSetup, 0x00};
  PutBe32(payload + 3, setupValue);
  payload[7] = idMode;
  const Exchange exchange = LinkCommand(payload, kSetupPayload, kSetupAnswerLength);

  // The acknowledgement is dropped unread; a response that was not it stays for qlDAT_Read.
  // Frames that came in before the set-up took effect are dropped.
  if (exchange == Exchange::Answered) ClearResponse();
  RxClear();
  // Without the 1 ms latency the chip holds received bytes for up to 16 ms: a failure.
  const bool fast = Usb().SetLatencyTimer(HeldHandle(), kCanLatencyMs) == kFtOk;
  return exchange == Exchange::Answered && fast ? 0 : 1;
}

int32_t QLCAN_CALL qlCAN_Send(uint32_t id, uint8_t dlc, const uint8_t* data, uint8_t flags) {
  if (!UsbHas(kUseWrite) || data == nullptr || !DeviceHeld()) return 1;
  if (IdMode == kIdModeBit31) id |= kIdBit31;

  // Built here rather than by LinkSendFrame: one fixed 19-byte frame, header included.
  uint8_t frame[kCanTransmitFrame] = {kLinkSync,        0x00, kCanTransmitFrame - 3,
                                      kTypeCanTransmit, 0x00, static_cast<uint8_t>(flags << 4)};
  PutBe32(frame + 6, id);
  frame[10] = dlc;
  std::memcpy(frame + 11, data, 8);  // all eight, whatever dlc says

  return WriteWhole(frame, kCanTransmitFrame) ? 0 : 1;
}

int32_t QLCAN_CALL qlCAN_Recv(uint32_t* id, uint8_t* dlc, uint8_t* data, uint32_t* timeStamp) {
  if (!UsbHas(kUseGetQueueStatus | kUseRead)) return 1;
  if (id == nullptr || dlc == nullptr || data == nullptr || timeStamp == nullptr) return 1;

  // Frames already in the ring are handed out whatever the pump met: a pump error is the result
  // only when there is nothing to hand out. A failed read is reported then even when the frames
  // it completed went out before. No device held: nothing to take in.
  const int32_t pumped = DeviceHeld() ? LinkPump() : kPumpQueueFailed;
  RxRecord record;
  if (!RxTake(record)) {
    if (pumped == kPumpQueueFailed) return pumped;
    return PumpTakeReadFailure() ? kPumpReadFailed : 1;
  }
  *id = IdMode == kIdModeBit31 ? record.Identifier & ~kIdBit31 : record.Identifier;
  *dlc = record.Dlc;
  std::memcpy(data, record.Data, sizeof record.Data);
  *timeStamp = record.TimeStamp;
  return 0;
}

int32_t QLCAN_CALL qlCAN_Recv_Status(void) {
  return static_cast<int32_t>(RxPending());
}

int32_t QLCAN_CALL qlCAN_Wait(uint32_t timeoutMs) {
  return LinkWait(timeoutMs);
}

uint32_t QLCAN_CALL qlCAN_Recv_Dropped(void) {
  return RxDroppedCount();
}

int32_t QLCAN_CALL qlCAN_Reset(void) {
  if (!UsbHas(kUseResetDevice)) return 1;
  const bool reset = DeviceHeld() && Usb().ResetDevice(HeldHandle()) == kFtOk;
  PumpDiscard();
  RxClear();  // whatever the reset gave
  return reset ? 0 : 1;
}

}  // extern "C"
