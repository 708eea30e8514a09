// Configuration commands: the four configuration words and the configuration stream.
#include <cstring>

#include "core/device.h"
#include "core/module.h"
#include "link/frame.h"
#include "link/store.h"
#include "qlcan.h"
#include "service/command.h"

namespace qlcan {

namespace {

constexpr uint32_t kStreamPieceMax = QL_STREAM_PIECE_MAX;  // the firmware's buffer holds 100
constexpr uint8_t kConfigWordBytes = 8;   // four words, most significant byte first

// Stream writes and saves differ only in `subCode`. The payload is the type byte, the sub-code and
// then the data, so 10 data bytes go out as 12.
int32_t StreamPiece(uint8_t subCode, const uint8_t* data, uint32_t count) {
  // The bound keeps the copy below inside `payload`. A null `data` passes with a count of 0, which
  // sends the two leading bytes alone.
  if (count > kStreamPieceMax || (data == nullptr && count > 0)) return 1;
  if (!UsbHas(kUseLink) || !DeviceHeld()) return 1;
  uint8_t payload[2 + kStreamPieceMax] = {kTypeServiceCommand, subCode};
  if (count > 0) std::memcpy(payload + 2, data, count);
  return ServiceAcknowledged(payload, static_cast<uint16_t>(2 + count));
}

}  // namespace

}  // namespace qlcan

using namespace qlcan;

extern "C" {

int32_t QLCAN_CALL qlCFG_Write(uint16_t word0, uint16_t word1, uint16_t word2, uint16_t word3) {
  if (!UsbHas(kUseLink) || !DeviceHeld()) return 1;
  uint8_t payload[2 + kConfigWordBytes] = {kTypeServiceCommand, kCmdConfigWrite};
  // Words start behind the two leading bytes: a `word0` of 0x1234 puts 0x12 in payload[2] and 0x34
  // in payload[3].
  PutBe16(payload + 2, word0);
  PutBe16(payload + 4, word1);
  PutBe16(payload + 6, word2);
  PutBe16(payload + 8, word3);
  return ServiceAcknowledged(payload, sizeof payload);
}

int32_t QLCAN_CALL qlCFG_Read(uint16_t* word0, uint16_t* word1, uint16_t* word2, uint16_t* word3) {
  if (word0 == nullptr || word1 == nullptr || word2 == nullptr || word3 == nullptr) return 1;
  if (!UsbHas(kUseLink) || !DeviceHeld()) return 1;
  const uint8_t payload[] = {kTypeServiceCommand, kCmdConfigRead};
  if (LinkCommand(payload, sizeof payload, kConfigWordBytes) != Exchange::Answered) return 1;
  *word0 = GetBe16(PendingResponse());
  *word1 = GetBe16(PendingResponse() + 2);
  *word2 = GetBe16(PendingResponse() + 4);
  *word3 = GetBe16(PendingResponse() + 6);
  ClearResponse();
  return 0;
}

int32_t QLCAN_CALL qlCFG_Stream_Write(const uint8_t* data, uint32_t count) {
  return StreamPiece(kCmdStreamWrite, data, count);
}

int32_t QLCAN_CALL qlCFG_Stream_Save(const uint8_t* data, uint32_t count) {
  return StreamPiece(kCmdStreamSave, data, count);
}

// Returns -1 when the call is refused before any exchange, 0 when the exchange brought no answer,
// otherwise the byte count. No size is passed, so `buffer` must have room for the longest
// response.
int32_t QLCAN_CALL qlCFG_Stream_Read(uint8_t* buffer) {
  if (buffer == nullptr || !UsbHas(kUseLink) || !DeviceHeld()) return -1;
  const uint8_t payload[] = {kTypeServiceCommand, kCmdStreamRead};
  return ServiceFetch(payload, sizeof payload, buffer);
}

}  // extern "C"
