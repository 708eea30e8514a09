#include "link/pump.h"

#include <cstring>

#include "core/device.h"
#include "core/module.h"
#include "link/frame.h"
#include "link/rx_event.h"
#include "link/store.h"
#include "platform/platform.h"

namespace qlcan {

namespace {

// Bytes read from the driver and not yet parsed: [PumpStart, PumpEnd) of PumpBuffer. Between runs
// this is a frame still arriving, or what followed an awaited answer.
uint8_t PumpBuffer[kPumpBufferSize] = {};
uint32_t PumpStart = 0;
uint32_t PumpEnd = 0;

uint32_t WaitStart = 0;  // tick at which the current response wait began

constexpr uint32_t kWaitLimitMs = 50;
constexpr uint32_t kLinkHeader = 3;  // sync byte and the two length bytes

// The answer the running wait is after; the pump stops once it is posted.
struct Awaited {
  bool active;
  uint8_t subCode;
  uint8_t required;
};
Awaited Wait{};

// A read whose status failed, not yet reported by qlCAN_Recv: the frames it completed are handed
// out first, so the failure must outlive the run that met it.
bool ReadFailureUnreported = false;

inline void Dispatch(const uint8_t* payload, uint16_t length) {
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

// What the first buffered byte starts: something the parser can act on now (a byte to drop, a
// false header, a whole frame), or a frame whose rest has not arrived.
bool CompleteAhead() {
  const uint32_t have = PumpEnd - PumpStart;
  if (have == 0) return false;
  const uint8_t* at = PumpBuffer + PumpStart;
  if (at[0] != kLinkSync) return true;
  if (have < kLinkHeader) return false;
  const uint16_t length = GetBe16(at + 1);
  return length > kLinkMaxReceivePayload || have >= kLinkHeader + length;
}

// Parses the buffered bytes frame by frame. True when an awaited answer was posted; the bytes
// behind it stay buffered. Otherwise what stays is less than one frame.
bool ParseBuffered() {
  uint32_t at = PumpStart;
  const uint32_t end = PumpEnd;
  bool answered = false;
  while (at < end) {
    const uint8_t* frame = PumpBuffer + at;
    if (frame[0] != kLinkSync) {  // not a frame start: dropped alone
      ++at;
      continue;
    }
    if (end - at < kLinkHeader) break;
    const uint16_t length = GetBe16(frame + 1);
    if (length > kLinkMaxReceivePayload) {  // a false sync: its length bytes go with it
      at += kLinkHeader;
      continue;
    }
    if (end - at < kLinkHeader + length) break;  // the rest has not arrived
    at += kLinkHeader + length;
    Dispatch(frame + kLinkHeader, length);
    if (Wait.active && ResponseAnswers(Wait.subCode, Wait.required)) {
      answered = true;
      break;
    }
  }
  PumpStart = at;
  return answered;
}

// Moves the unparsed bytes (less than one frame) to the front of the buffer.
void Compact() {
  if (PumpStart == 0) return;
  const uint32_t left = PumpEnd - PumpStart;
  std::memmove(PumpBuffer, PumpBuffer + PumpStart, left);
  PumpStart = 0;
  PumpEnd = left;
}

}  // namespace

int32_t LinkPump() {
  for (;;) {
    if (ParseBuffered()) return kPumpDrained;
    uint32_t waiting = 0;
    // The status comes first: a failed query's count, if it wrote one, means nothing.
    if (Usb().GetQueueStatus(HeldHandle(), &waiting) != kFtOk) return kPumpQueueFailed;
    if (waiting == 0) return kPumpDrained;
    Compact();
    const uint32_t room = kPumpBufferSize - PumpEnd;
    const uint32_t wanted = waiting < room ? waiting : room;
    uint32_t got = 0;
    const FtStatus status = Usb().Read(HeldHandle(), PumpBuffer + PumpEnd, wanted, &got);
    if (got > wanted) got = wanted;  // never trust a count beyond what was asked
    PumpEnd += got;
    if (status != kFtOk) {
      ParseBuffered();
      ReadFailureUnreported = true;
      return kPumpReadFailed;
    }
    if (got < wanted) {
      // Not an error, but the run ends: a driver that reports bytes it does not deliver must
      // not keep it going.
      ParseBuffered();
      return kPumpDrained;
    }
  }
}

void PumpDiscard() {
  PumpStart = 0;
  PumpEnd = 0;
  ReadFailureUnreported = false;
}

bool PumpTakeReadFailure() {
  const bool failed = ReadFailureUnreported;
  ReadFailureUnreported = false;
  return failed;
}

bool PumpHasBuffered() {
  return CompleteAhead();
}

bool AwaitResponse(uint8_t subCode, uint8_t required) {
  Wait = {true, subCode, required};
  MarkResponseStale();  // whatever is pending now came before the command
  WaitStart = platform::TickMs();
  bool answered = false;
  for (;;) {
    // Taken in after every block, the last one too: an answer queued in time whose signal came
    // late (or never reached the block) is still taken when the wait ends.
    LinkPump();
    if ((answered = ResponseAnswers(subCode, required))) break;
    const uint32_t spent = platform::TickMs() - WaitStart;
    if (spent >= kWaitLimitMs) break;
    // A failed query ends nothing here (the answer may still come); meanwhile the wait must not
    // spin on it.
    if (!RxIdle(kWaitLimitMs - spent)) platform::SleepMs(1);
  }
  Wait.active = false;
  return answered;
}

int32_t LinkWait(uint32_t timeoutMs) {
  if (RxPending() > 0 || PumpHasBuffered() || ReadFailureUnreported) return kWaitData;
  if (!UsbHas(kUseGetQueueStatus)) return kWaitTimedOut;
  if (!DeviceHeld()) return kWaitFailed;
  // Timed by the fine clock: the bound is tighter than the tick's step on some systems.
  const uint64_t start = platform::ClockUs(), limit = uint64_t{timeoutMs} * 1000u;
  for (;;) {
    uint32_t waiting = 0;
    if (Usb().GetQueueStatus(HeldHandle(), &waiting) != kFtOk) return kWaitFailed;
    if (waiting > 0) return kWaitData;
    const uint64_t spent = platform::ClockUs() - start;
    if (spent >= limit) return kWaitTimedOut;
    // The query just made is the one the block needs: one per pass.
    RxBlock(static_cast<uint32_t>((limit - spent + 999u) / 1000u));
  }
}

Exchange LinkCommand(const uint8_t* payload, uint16_t length, uint8_t required) {
  // Take in what is already queued first: there it counts as stale, so a late answer to an
  // earlier command with the same code cannot pass for this one's answer.
  LinkPump();
  if (!LinkSendFrame(payload, length)) return Exchange::NotWritten;
  return AwaitResponse(payload[1], required) ? Exchange::Answered : Exchange::NoAnswer;
}

#ifdef QLCAN_SEAMS
namespace seam {
uint32_t& WaitStart() {
  return qlcan::WaitStart;
}
uint8_t (&PumpBuffer())[kPumpBufferSize] {
  return qlcan::PumpBuffer;
}
uint32_t& PumpStart() {
  return qlcan::PumpStart;
}
uint32_t& PumpEnd() {
  return qlcan::PumpEnd;
}
}  // namespace seam
#endif

}  // namespace qlcan
