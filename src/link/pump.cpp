#include "link/pump.h"

#include <cstring>

#include "core/module.h"
#include "link/frame.h"
#include "link/store.h"
#include "platform/platform.h"

namespace qlcan {

namespace {

constexpr uint32_t kWaitLimitMs = 50;

// The answer the running wait is after; the pump stops once it is posted.
struct Awaited {
  bool active;
  uint8_t subCode;
  uint8_t required;
};
Awaited Wait{};

void Dispatch(const uint8_t* payload, uint16_t length) {
  if (length < 2) return;  // no type and sub-code
  const uint8_t type = payload[0], subCode = payload[1];
  switch (type) {
    case kTypeCanReceived:
      if (length < kCanReceivedPayload) return;
      RxAppend(GetBe32(payload + 3), payload[7], payload + 8, GetBe32(payload + 16));
      return;
    case kTypeServiceResponse: {
      const int data = ResponseDataLength(subCode, length);
      if (data >= 0) PostResponse(type, subCode, payload + 2, static_cast<uint16_t>(data));
      return;
    }
    case kTypeDataReport:
      if (subCode == 0) PostResponse(type, subCode, payload + 2, static_cast<uint16_t>(length - 2));
      return;
    default:
      return;
  }
}

}  // namespace

int32_t LinkPump() {
  // The frame buffer starts zeroed in every run; it is cleared when the run first needs it, so
  // that a run over an empty queue costs one queue query and nothing else.
  uint8_t payload[kLinkMaxReceivePayload + 1];
  bool cleared = false;
  for (;;) {
    uint32_t waiting = 0;
    const FtStatus status = Usb.GetQueueStatus(DeviceHandle, &waiting);
    if (waiting == 0) return kPumpDrained;  // tested before the status
    if (status != kFtOk) return kPumpQueueFailed;

    uint8_t sync = 0;
    uint32_t got = 0;
    Usb.Read(DeviceHandle, &sync, 1, &got);
    if (got != 1) return kPumpShortRead;
    if (sync != kLinkSync) continue;
    if (!cleared) {
      std::memset(payload, 0, sizeof payload);
      cleared = true;
    }

    waiting = 0;
    if (Usb.GetQueueStatus(DeviceHandle, &waiting) != kFtOk) return kPumpSyncQueryFailed;
    uint8_t header[2] = {};
    got = 0;
    Usb.Read(DeviceHandle, header, 2, &got);
    if (got != 2) return kPumpShortRead;
    const uint16_t length = GetBe16(header);
    if (length > kLinkMaxReceivePayload) continue;  // a false sync byte

    waiting = 0;
    if (Usb.GetQueueStatus(DeviceHandle, &waiting) != kFtOk) return kPumpLengthQueryFailed;
    got = 0;
    Usb.Read(DeviceHandle, payload, length, &got);
    if (got != length) return kPumpShortRead;

    Dispatch(payload, length);
    if (Wait.active && ResponseAnswers(Wait.subCode, Wait.required)) return kPumpDrained;
  }
}

bool AwaitResponse(uint8_t subCode, uint8_t required) {
  Wait = {true, subCode, required};
  ResponseFresh = false;  // whatever is pending now came before the command
  WaitStart = platform::TickMs();
  bool answered = false;
  while (!(answered = ResponseAnswers(subCode, required)) &&
         static_cast<uint32_t>(platform::TickMs() - WaitStart) < kWaitLimitMs) {
    LinkPump();
  }
  Wait.active = false;
  return answered;
}

int32_t LinkWait(uint32_t timeoutMs) {
  if (RxPending() > 0) return kWaitData;
  if (!UsbHas(kUseGetQueueStatus)) return kWaitTimedOut;
  if (DeviceHandle == nullptr) return kWaitFailed;
  // Timed by the fine clock: the bound is tighter than the tick's step on some systems.
  const uint64_t start = platform::ClockUs(), limit = uint64_t{timeoutMs} * 1000u;
  for (;;) {
    uint32_t waiting = 0;
    if (Usb.GetQueueStatus(DeviceHandle, &waiting) != kFtOk) return kWaitFailed;
    if (waiting > 0) return kWaitData;
    const uint64_t spent = platform::ClockUs() - start;
    if (spent >= limit) return kWaitTimedOut;
    platform::SleepMs(1);
  }
}

Exchange LinkCommand(const uint8_t* payload, uint16_t length, uint8_t required) {
  // Take in what is already queued first: there it counts as stale, so a late answer to an
  // earlier command with the same code cannot pass for this one's answer.
  LinkPump();
  if (!LinkSendFrame(payload, length)) return Exchange::NotWritten;
  return AwaitResponse(payload[1], required) ? Exchange::Answered : Exchange::NoAnswer;
}

}  // namespace qlcan
