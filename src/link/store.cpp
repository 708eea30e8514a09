/*
 * Keeps received frames in a ring and the latest response in a single slot, both in shared module
 * state. The write index names the newest record and the read index the last one taken, so each
 * steps forward before its slot is used. Equal indices mean empty.
 */
#include "link/store.h"

#include <cstring>

#include "link/frame.h"

namespace qlcan {

static uint16_t NextSlot(uint16_t index) {
  return static_cast<uint16_t>(index + 1 == kRxRingSize ? 0 : index + 1);
}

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

void ClearResponse() { ResponseLength = 0; }

bool ResponseAnswers(uint8_t subCode, uint8_t required) {
  // ClearResponse leaves ResponseFresh set, so the last test is what rejects a cleared response
  // when `required` is 0.
  return ResponseFresh && ResponseType == kTypeServiceResponse && ResponseSubCode == subCode &&
         ResponseLength >= required && ResponseLength > 0;
}

}  // namespace qlcan
