/*
 * Sizes incoming service responses and wraps outgoing payloads in one buffer for WriteWhole().
 */
#include "link/frame.h"

#include <cstring>

#include "core/device.h"

namespace qlcan {

int ResponseDataLength(uint8_t subCode, uint16_t payloadLength) {
  int data;
  switch (subCode) {
    case 0x00: case 0x42: case 0xA0: case 0xA1: case 0xB0: data = 1; break;
    case 0x80: case 0xA2: case 0xA3: data = 2; break;
    case 0xB1: data = 8; break;
    case 0x41: case 0xB2: case 0xB3: case 0xB4: return payloadLength >= 2 ? payloadLength - 2 : -1;
    default: return -1;
  }
  // Surplus bytes are ignored: sub-code 0xA2 needs 4 payload bytes, so 3 gives -1 while 6 still
  // gives 2.
  return payloadLength >= 2 + data ? data : -1;
}

bool LinkSendFrame(const uint8_t* payload, uint16_t length) {
  // Must precede the copy, as it bounds the stack buffer.
  if (length > kLinkMaxSendPayload) return false;
  uint8_t frame[3 + kLinkMaxSendPayload];
  frame[0] = kLinkSync;
  PutBe16(frame + 1, length);
  std::memcpy(frame + 3, payload, length);
  return WriteWhole(frame, 3u + length);
}

}  // namespace qlcan
