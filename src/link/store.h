// The receive store: the ring of received CAN frames and the slot of the latest response.
// Filled only by the receive pump, on the thread of the library call that runs it.
#pragma once

#include <cstdint>

#include "core/module.h"

namespace qlcan {

// Appends one received frame. When 49999 are unread the oldest of them is dropped, so the ring
// always holds the newest 49999 and the pending count stays true; each one is counted.
void RxAppend(uint32_t identifier, uint8_t dlc, const uint8_t* data, uint32_t timeStamp);

// Hands out the oldest unread record; false when the ring is empty.
bool RxTake(RxRecord& record);

// Number of unread records, 0..49999.
uint32_t RxPending();

// Frames the full ring dropped since load, wrapping at 2^32.
uint32_t RxDroppedCount();

// Empties the ring (indices only; the slots keep their bytes but are never handed out again).
void RxClear();

// Makes `count` bytes (at most 297) the pending response, replacing any pending one; positions
// beyond `count` keep what they held. A response of 0 bytes leaves nothing pending.
void PostResponse(uint8_t type, uint8_t subCode, const uint8_t* bytes, uint16_t count);

// Nothing pending any more; the slot's bytes stay.
void ClearResponse();

// What is pending now came before the command now waiting: no answer to it.
void MarkResponseStale();

// The pending response: its length (0: nothing pending) and its bytes (room for 297).
uint16_t PendingResponseLength();
const uint8_t* PendingResponse();

// True when the pending response is a service response to `subCode` with at least `required`
// bytes, posted after the wait now running began.
bool ResponseAnswers(uint8_t subCode, uint8_t required);

}  // namespace qlcan
