#include "link/store.h"

#include <cstring>

#include "link/frame.h"

namespace qlcan {

namespace {

RxRecord RxRing[kRxRingSize] = {};
uint16_t RxWriteIndex = 0;  // slot written most recently
uint16_t RxReadIndex = 0;   // slot handed out most recently; equal indices: empty
uint32_t RxDropped = 0;     // frames the full ring dropped since load, wrapping at 2^32

uint8_t ResponseSlot[kResponseSlotSize] = {};
uint16_t ResponseLength = 0;  // 0: nothing pending
uint8_t ResponseType = 0;     // payload type of the pending response (0x33 or 0x41)
uint8_t ResponseSubCode = 0;  // its sub-code
bool ResponseFresh = false;   // posted after the command now waiting was written

uint16_t NextSlot(uint16_t index) {
  return static_cast<uint16_t>(index + 1 == kRxRingSize ? 0 : index + 1);
}

}  // namespace

void RxAppend(uint32_t identifier, uint8_t dlc, const uint8_t* data, uint32_t timeStamp) {
  RxWriteIndex = NextSlot(RxWriteIndex);
  if (RxWriteIndex == RxReadIndex) {  // full: the oldest goes, and is counted
    RxReadIndex = NextSlot(RxReadIndex);
    ++RxDropped;
  }
  RxRecord& slot = RxRing[RxWriteIndex];
  slot.Identifier = identifier;
  slot.Dlc = dlc;
  // Copies the whole field whatever `dlc` says, so `data` must be readable for that full size.
  std::memcpy(slot.Data, data, sizeof slot.Data);
  slot.TimeStamp = timeStamp;
}

bool RxTake(RxRecord& record) {
  if (RxReadIndex == RxWriteIndex) return false;
  RxReadIndex = NextSlot(RxReadIndex);
  record = RxRing[RxReadIndex];
  return true;
}

uint32_t RxPending() {
  const uint32_t write = RxWriteIndex, read = RxReadIndex;
  return write >= read ? write - read : write + kRxRingSize - read;
}

uint32_t RxDroppedCount() {
  return RxDropped;
}

void RxClear() {
  RxWriteIndex = 0;
  RxReadIndex = 0;
}

void PostResponse(uint8_t type, uint8_t subCode, const uint8_t* bytes, uint16_t count) {
  if (count > kMaxResponseLength) count = kMaxResponseLength;
  std::memcpy(ResponseSlot, bytes, count);
  ResponseLength = count;
  ResponseType = type;
  ResponseSubCode = subCode;
  ResponseFresh = true;
}

void ClearResponse() {
  ResponseLength = 0;
}

void MarkResponseStale() {
  ResponseFresh = false;
}

uint16_t PendingResponseLength() {
  return ResponseLength;
}

const uint8_t* PendingResponse() {
  return ResponseSlot;
}

bool ResponseAnswers(uint8_t subCode, uint8_t required) {
  return ResponseFresh && ResponseType == kTypeServiceResponse && ResponseSubCode == subCode &&
         ResponseLength >= required && ResponseLength > 0;
}

#ifdef QLCAN_SEAMS
namespace seam {
RxRecord (&RxRing())[kRxRingSize] {
  return qlcan::RxRing;
}
uint16_t& RxWriteIndex() {
  return qlcan::RxWriteIndex;
}
uint16_t& RxReadIndex() {
  return qlcan::RxReadIndex;
}
uint32_t& RxDropped() {
  return qlcan::RxDropped;
}
uint8_t (&ResponseSlot())[kResponseSlotSize] {
  return qlcan::ResponseSlot;
}
uint16_t& ResponseLength() {
  return qlcan::ResponseLength;
}
uint8_t& ResponseType() {
  return qlcan::ResponseType;
}
uint8_t& ResponseSubCode() {
  return qlcan::ResponseSubCode;
}
bool& ResponseFresh() {
  return qlcan::ResponseFresh;
}
}  // namespace seam
#endif

}  // namespace qlcan
