// The bit-rate table: which 32-bit CAN set-up value (the argument of qlCAN_Init, whose meaning is
// the adapter firmware's) selects which bit rate. A table file is text, one entry a line:
//
//   # rates of the adapters on this bench
//   500k   = 0x0000001C
//   1000000 = 28          # decimal works too
//
// RATE is bits per second in decimal digits, optionally followed by k (x1000) or M (x1000000);
// VALUE is decimal or 0x hexadecimal, at most 0xFFFFFFFF. White space around '=' is optional,
// '#' starts a comment, blank lines are ignored. One rate may have one entry per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlcli {

// The highest bit rate a table or an option may name, in bits per second (above the fastest
// CAN FD data phase).
inline constexpr uint32_t kMaxBitrate = 20000000;

// "500000", "500k", "1M" in bits per second, 1 to kMaxBitrate; nothing for any other text.
std::optional<uint32_t> ParseBitrate(std::string_view text);

// The bit rates of the serial-line CAN commands S0 to S8, in bits per second.
inline constexpr uint32_t kSlcanStandardBitrates[9] = {10000,  20000,  50000,  100000, 125000,
                                                       250000, 500000, 800000, 1000000};

struct BitrateEntry {
  uint32_t bitrate = 0;
  uint32_t setup = 0;
  std::size_t line = 0;  // 1-based line of the file
};

// Parses a table file's content; `fileName` names it in errors. On failure returns nothing and
// puts one message into `why`: "FILE:LINE: expected `RATE = VALUE`" and what was wrong, or, for
// a rate given twice, the two lines.
std::optional<std::vector<BitrateEntry>> ParseBitrateTable(std::string_view content,
                                                           std::string_view fileName,
                                                           std::string* why);

}  // namespace qlcli
