// Small pieces the text log formats share: splitting a line into fields, numbers in fields,
// the CAN FD length table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log_record.h"

namespace qlcli::logs {

// Splits on spaces and tabs into at most `max` fields; returns how many. The rest of a line with
// more fields is in the last one's `rest` when asked for.
std::size_t SplitFields(std::string_view line, std::string_view* fields, std::size_t max);

// Unsigned number in base 10 or 16, the whole field, at most `max`.
std::optional<uint32_t> FieldNumber(std::string_view field, int base, uint32_t max);

// A decimal number of seconds (or of another unit, `unitNs` nanoseconds) with a point or a
// comma before its fraction and an optional leading '-': "2.501000", "2,5", "-0.1"; at most 9
// fraction digits count, more are cut. Nothing for anything else or out of range.
std::optional<int64_t> FieldDecimal(std::string_view field, int64_t unitNs);

// The DLC code a classic data or remote frame is written with: its length, or the raw code
// 9 to 15 that an 8-byte frame carries.
inline uint8_t ClassicDlc(const LogRecord& record) {
  if (record.length >= 8) return record.dlc > 8 && record.dlc <= 15 ? record.dlc : 8;
  return record.length;
}

// Appends `value` in decimal, right-aligned in `width` columns.
void AppendDecimal(std::string& out, int64_t value, int width);
// Appends `value / 10^digits` with exactly `digits` fraction digits, right-aligned in `width`.
void AppendFixed(std::string& out, int64_t value, int digits, int width);
// Appends two upper-case hex digits per byte, separated by single spaces.
void AppendHexBytes(std::string& out, const uint8_t* bytes, std::size_t count);
// Appends `value` in upper-case hex, at least `digits` digits.
void AppendHex(std::string& out, uint32_t value, int digits);
// Pads `out` with spaces up to `column` characters after `lineStart`.
void PadTo(std::string& out, std::size_t lineStart, std::size_t column);

}  // namespace qlcli::logs
