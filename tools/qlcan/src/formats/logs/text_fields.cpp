/*
 * Splits log lines into fields, turns fields into numbers and builds output lines piece by piece.
 * The parsers work on string views and answer nothing for a bad field, so the caller picks the
 * error text. The Append functions add to the end of the caller's string and leave what is there,
 * so a line is built by calling them in column order. No state is kept between calls.
 */
#include "text_fields.h"

#include <charconv>
#include <limits>

namespace qlcli::logs {

// The fields are views into `line` and hold only as long as its text does. Scanning stops once
// `max` fields are filled; a blank line gives 0.
std::size_t SplitFields(std::string_view line, std::string_view* fields, std::size_t max) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    fields[count++] = line.substr(start, i - start);
  }
  return count;
}

std::optional<uint32_t> FieldNumber(std::string_view field, int base, uint32_t max) {
  // Ten digits are at most 40 bits even in hex, so `value` cannot overflow before it is compared
  // with `max`.
  if (field.empty() || field.size() > 10) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, base);
  if (ec != std::errc() || end != field.data() + field.size() || value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<int64_t> FieldDecimal(std::string_view field, int64_t unitNs) {
  bool negative = !field.empty() && field[0] == '-';
  if (negative) field.remove_prefix(1);
  std::size_t point = field.find_first_of(".,");
  std::string_view whole = field.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : field.substr(point + 1);
  if (whole.empty() || whole.size() > 12) return std::nullopt;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t units = 0;
  for (char c : whole) units = units * 10 + (c - '0');
  // The fraction in units of 1e-9, then scaled by the unit.
  int64_t nines = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    nines = nines * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  // Keeps the sum below inside 64 bits: with days as the unit, 106750 and above are refused.
  if (units >= std::numeric_limits<int64_t>::max() / unitNs - 1) return std::nullopt;
  // The fraction times the unit, in two parts that each stay below 2^63 for units up to days.
  int64_t unitSeconds = unitNs / 1000000000;
  int64_t unitRest = unitNs % 1000000000;
  // "2.5" in milliseconds gives 2 * 1000000 + 500000000 * 1000000 / 1000000000 = 2500000 ns.
  int64_t ns = units * unitNs + nines * unitSeconds + nines * unitRest / 1000000000;
  return negative ? -ns : ns;
}

void AppendDecimal(std::string& out, int64_t value, int width) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  int length = static_cast<int>(end - buffer);
  if (length < width) out.append(static_cast<std::size_t>(width - length), ' ');
  out.append(buffer, end);
}

void AppendFixed(std::string& out, int64_t value, int digits, int width) {
  int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  bool negative = value < 0;
  // Negated as unsigned, so the lowest int64_t value has a magnitude too.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char buffer[48];
  // Digits are written from the end of the buffer backwards, fraction first: -5 with 3 digits
  // becomes "-0.005".
  char* p = buffer + sizeof buffer;
  uint64_t fraction = magnitude % static_cast<uint64_t>(scale);
  uint64_t whole = magnitude / static_cast<uint64_t>(scale);
  for (int i = 0; i < digits; ++i) {
    *--p = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  if (digits > 0) *--p = '.';
  do {
    *--p = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (negative) *--p = '-';
  int length = static_cast<int>(buffer + sizeof buffer - p);
  if (length < width) out.append(static_cast<std::size_t>(width - length), ' ');
  out.append(p, buffer + sizeof buffer);
}

void AppendHexBytes(std::string& out, const uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buffer[8];
  int length = 0;
  do {
    // The lowest digit comes first here and the last loop reverses the order: 0x123 with 4 digits
    // gives "0123".
    buffer[length++] = kDigits[value & 0x0F];
    value >>= 4;
  } while (value != 0 && length < 8);
  for (int i = length; i < digits; ++i) out += '0';
  while (length > 0) out += buffer[--length];
}

void PadTo(std::string& out, std::size_t lineStart, std::size_t column) {
  // Text already at or past the column is left as it is.
  if (out.size() - lineStart < column) out.append(column - (out.size() - lineStart), ' ');
}

}  // namespace qlcli::logs
