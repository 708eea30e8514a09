// The frame record every log format is read into and written from, whatever the file holds:
// classic and CAN FD data frames, remote frames and error frames, with their channel, direction
// and time stamp.
//
// - Time: `nanos`, nanoseconds since the Unix epoch when the file gives an absolute time (candump
//   log, pcap, a BLF or ASC file with its start date), else since the file's start.
// - Identifier: `id` without flags (11 or 29 bits, `extended` tells). An error frame's `id` holds
//   its error class bits as Linux puts them in the identifier (CAN_ERR_FLAG left out).
// - Payload: `length` bytes of `data`. A classic frame has 0 to 8 (a remote frame: the length it
//   requests, no data); a CAN FD frame one of 0-8, 12, 16, 20, 24, 32, 48, 64.
// - `dlc` is the raw data length code: it equals LengthToDlc(length) except on a classic data or
//   remote frame of 8 bytes, where 9 to 15 may stand (Linux's len8_dlc) and must survive a copy.
// - Channel: `channel` counted from 1 (ASC, BLF, TRC count so); `channelName` is the name the file
//   gave (candump: "can0"), empty when it gave a number only. Channel N is named can{N-1} by a
//   format that names channels, and a name "xxxN" is channel N+1 (ChannelMap).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlcli::logs {

inline constexpr std::size_t kMaxPayload = 64;

enum class FrameType : uint8_t { kData, kRemote, kError };
enum class Direction : uint8_t { kRx, kTx };

struct LogRecord {
  int64_t nanos = 0;
  bool timeKnown = true;  // false for a bare frame line (123#DEAD) that carries no time
  uint32_t id = 0;
  bool extended = false;
  FrameType type = FrameType::kData;
  bool fd = false;  // CAN FD data frame
  bool brs = false;
  bool esi = false;
  uint8_t length = 0;
  uint8_t dlc = 0;
  Direction direction = Direction::kRx;
  uint16_t channel = 1;
  std::string channelName;
  std::array<uint8_t, kMaxPayload> data{};
};

// The CAN FD table: DLC 0-15 to payload bytes, and the smallest DLC that holds `length` bytes.
uint8_t DlcToFdLength(uint8_t dlc);
uint8_t LengthToDlc(uint8_t length);
// A payload length a CAN FD frame can have.
bool IsFdLength(std::size_t length);

// The name a channel has in a format that names channels: the file's own, else can{N-1}.
std::string ChannelNameOf(const LogRecord& record);
// Writes that name into `out` (room for the file's name, and at least 24 bytes); returns its
// length. No allocation.
std::size_t ChannelNameInto(const LogRecord& record, char* out);

// Channel numbers for names, for the readers of formats that name channels: a name ending in a
// number N is channel N+1 (can0 is 1); a name without a number gets the next number no name has
// had so far, and keeps it.
class ChannelMap {
 public:
  uint16_t Number(std::string_view name);

 private:
  void Take(uint16_t number);
  std::vector<bool> taken_ = std::vector<bool>(65536, false);
  std::vector<std::pair<std::string, uint16_t>> unnumbered_;
  std::string lastName_;
  uint16_t lastNumber_ = 0;
};

}  // namespace qlcli::logs
