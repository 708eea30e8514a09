// Numbers in options: CLI11 options bound to typed variables, their text checked and converted by
// the tool's one number parser (formats/numbers.h) before CLI11 stores it. An error names the
// option and the range: "--repeat: 'x' is not a number from 0 to 4294967295 ...".
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "bitrate_table.h"
#include "numbers.h"

namespace qlcli {

// Inline here rather than in a file of their own: every file that includes CLI11 gets its own
// copies of CLI11's validator objects, constructed at start-up.

inline constexpr uint64_t kMaxSeconds = 100000000;
enum class Range { kDecimal, kHex };

// Decimal, or hex with 0x, from `min` to `max`; the range is told in hex (addresses, words) or
// in decimal (counts, milliseconds).
inline CLI::Validator NumberIn(uint64_t min, uint64_t max, Range told = Range::kDecimal) {
  char range[64];
  std::snprintf(range, sizeof range, told == Range::kHex ? "%llu to 0x%llX" : "%llu to %llu",
                static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
  std::string text = range;
  return CLI::Validator(
      [min, max, text](std::string& value) -> std::string {
        std::optional<uint64_t> number = ParseUnsigned(value, max);
        if (!number || *number < min) {
          return "'" + value + "' is not a number from " + text + " (decimal, or hex with 0x)";
        }
        value = std::to_string(*number);
        return "";
      },
      text, "NUMBER");
}

// Seconds with up to six decimals, 0 to 10^8 (three years), handed on as microseconds.
inline CLI::Validator SecondsAsMicros() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::string refusal = "'" + value + "' is not a number of seconds from 0 to " +
                              std::to_string(kMaxSeconds) + " such as 2 or 0.5";
        std::size_t dot = value.find('.');
        std::string whole = value.substr(0, dot);
        std::string fraction = dot == std::string::npos ? "" : value.substr(dot + 1);
        if (fraction.size() > 6 || (whole.empty() && fraction.empty()) ||
            fraction.find_first_not_of("0123456789") != std::string::npos) {
          return refusal;
        }
        std::optional<uint64_t> seconds = whole.empty() ? 0 : ParseUnsigned(whole, kMaxSeconds);
        fraction.resize(6, '0');
        std::optional<uint64_t> micros = ParseUnsigned(fraction, 999999);
        // "0x1.5" is no number of seconds; ParseUnsigned would take the hex part.
        if (!seconds || !micros || whole.find_first_not_of("0123456789") != std::string::npos) {
          return refusal;
        }
        uint64_t total = *seconds * 1000000 + *micros;
        if (total > kMaxSeconds * 1000000) return refusal;
        value = std::to_string(total);
        return "";
      },
      "", "SECONDS");
}

// A bit rate: 500000, 500k, 1M; handed on in bits per second.
inline CLI::Validator BitrateText() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::optional<uint32_t> bitrate = ParseBitrate(value);
        if (!bitrate) {
          return "'" + value + "' is not a bit rate from 1 to " + std::to_string(kMaxBitrate) +
                 " bits per second: decimal, optionally with k or M (500000, 500k, 1M)";
        }
        value = std::to_string(*bitrate);
        return "";
      },
      "", "BITRATE");
}

}  // namespace qlcli
