// The text notation of CAN frames shared with the usual Linux CAN tools:
//   123#DEADBEEF        standard identifier: exactly 3 hex digits, at most 0x7FF
//   1F334455#11.22.33   extended identifier: exactly 8 hex digits, at most 0x1FFFFFFF
//   123#                no data
//   123#1122334455667788_C   8 data bytes with a data length code of 9 to 15
// Data are 0 to 8 bytes as hex pairs, optionally separated by dots. Remote frames (123#R) and
// CAN FD frames (123##...) have no counterpart in the adapter's frame and are refused.
//
// On the link the adapter's 32-bit identifier marks an extended identifier with bit 31, the
// bit that identifier mode 1 sets on every transmitted frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlcli {

inline constexpr uint32_t kExtendedFlag = 0x80000000u;

struct CanFrame {
  uint32_t id = 0;  // without the extended flag
  bool extended = false;
  uint8_t dlc = 0;
  std::array<uint8_t, 8> data{};
};

// Parses one frame; on failure returns nothing and puts the reason into `why`.
std::optional<CanFrame> ParseFrame(std::string_view text, std::string* why);

// The identifier word that goes to qlCAN_Send.
uint32_t WireId(const CanFrame& frame);

// A received frame as qlCAN_Recv hands it out. Identifier mode 1 clears bit 31 on the way in
// and stands for extended identifiers throughout; otherwise bit 31, or an identifier above
// 0x7FF, marks an extended one.
CanFrame FromWire(uint32_t id, uint8_t dlc, const uint8_t data[8], uint8_t idMode);

// "123#DEADBEEF": as many data bytes as the data length code says, at most 8, and a data length
// code of 9 to 15 as its suffix ("_C"); a code above 15 (no CAN frame has one) shows 8 bytes.
std::string FormatFrame(const CanFrame& frame);

// "(1700000000.000123) qlcan0 123#DEADBEEF", the candump log line, without a line end.
std::string FormatLogLine(int64_t micros, const CanFrame& frame);

// What a frame in the can-utils notations is. Only classic data frames have a counterpart in
// the adapter's frame; the others are recognised so that a log holding them can be played back
// without them.
enum class FrameKind {
  kClassic,
  kRemote,  // 123#R, 123#R3
  kFd,      // 123##1DEAD: CAN FD, flags nibble after ##
  kXl,      // 45123#81:00:12345678#11: CAN XL
  kError,   // 20000004#0004000000000000: an error frame (bit 29 of an 8-digit identifier)
};

// Parses a frame of any kind; `frame` is filled for a classic frame only. On failure returns
// nothing and puts the reason into `why`.
std::optional<FrameKind> ParseAnyFrame(std::string_view text, CanFrame* frame, std::string* why);

// One line of a candump log: "(1700000000.123456) can0 123#DEADBEEF", further fields ignored.
struct LogEntry {
  int64_t micros = 0;  // the time stamp, in microseconds
  std::string_view interface;
  std::string_view frame;
};

// Parses a log line (without its line end); on failure returns nothing and puts the reason into
// `why`. The time stamp takes 1 to 9 decimals (finer ones are cut to microseconds).
std::optional<LogEntry> ParseLogLine(std::string_view line, std::string* why);

}  // namespace qlcli
