// Numbers in options: CLI11 options bound to typed variables, their text checked and converted by
// the tool's one number parser (formats/numbers.h) before CLI11 stores it. An error names the
// option and the range: "--repeat: 'x' is not a number from 0 to 4294967295 ...".
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>

namespace qlcli {

// Decimal, or hex with 0x, from `min` to `max`; the range is told in hex (addresses, words) or
// in decimal (counts, milliseconds).
enum class Range { kDecimal, kHex };
CLI::Validator NumberIn(uint64_t min, uint64_t max, Range told = Range::kDecimal);

// Seconds with up to six decimals, 0 to 10^8 (three years), handed on as microseconds.
CLI::Validator SecondsAsMicros();
inline constexpr uint64_t kMaxSeconds = 100000000;

// A bit rate: 500000, 500k, 1M; handed on in bits per second.
CLI::Validator BitrateText();

}  // namespace qlcli
