// The link protocol between the library and the adapter's firmware.
//
// Frame: sync 0x61, payload length N (16-bit, most significant byte first), N payload bytes;
// no checksum, no escaping, frames back to back. Payload: type, sub-code, then per type:
//   0x30 CAN transmit      (to adapter)   flags<<4, id BE32, dlc, 8 data       16 bytes
//   0x31 received CAN frame (from adapter) sub-code, unused byte, id BE32, dlc, 8 data, stamp BE32
//   0x32 service command   (to adapter)   sub-code = command code, arguments
//   0x33 service response  (from adapter) sub-code = command answered, data by response class
//   0x41 data report       (from adapter) sub-code 0, data to the end of the payload
// The library sends at most 1024 payload bytes and accepts at most 299.
#pragma once

#include <cstdint>

namespace qlcan {

inline constexpr uint8_t kLinkSync = 0x61;
inline constexpr uint16_t kLinkMaxSendPayload = 1024;
inline constexpr uint16_t kLinkMaxReceivePayload = 299;

inline constexpr uint8_t kTypeCanTransmit = 0x30;
inline constexpr uint8_t kTypeCanReceived = 0x31;
inline constexpr uint8_t kTypeServiceCommand = 0x32;
inline constexpr uint8_t kTypeServiceResponse = 0x33;
inline constexpr uint8_t kTypeDataReport = 0x41;

inline constexpr uint16_t kCanReceivedPayload = 20;
inline constexpr uint16_t kCanTransmitFrame = 19;

// Service command codes (type 0x32) and the sub-codes of their responses (type 0x33).
enum ServiceCode : uint8_t {
  kCmdCanSetup = 0x00,
  kCmdBufferRead = 0x41,
  kCmdBufferWrite = 0x42,
  kCmdMemoryWrite = 0xA0,
  kCmdMemoryRead = 0xA1,
  kCmdFirmwareVersion = 0xA2,
  kCmdFirmwareChecksum = 0xA3,
  kCmdConfigWrite = 0xB0,
  kCmdConfigRead = 0xB1,
  kCmdStreamWrite = 0xB2,
  kCmdStreamRead = 0xB3,
  kCmdStreamSave = 0xB4,
};

// Response data length of a service response with `subCode` in a payload of `payloadLength`
// bytes, by the sub-code's class: one byte (0x00 0x42 0xA0 0xA1 0xB0), two bytes (0x80 0xA2 0xA3),
// eight bytes (0xB1), or the rest of the payload (0x41 0xB2 0xB3 0xB4). -1 when the frame is
// dropped: a sub-code in no class, or a payload too short to hold its class's data.
int ResponseDataLength(uint8_t subCode, uint16_t payloadLength);

// Wraps `length` payload bytes (type and sub-code first, at most 1024) in a link frame and writes
// it whole (a write taken in part is completed). True when the whole frame went out.
bool LinkSendFrame(const uint8_t* payload, uint16_t length);

inline void PutBe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
inline void PutBe32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}
inline uint16_t GetBe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
inline uint32_t GetBe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

}  // namespace qlcan
