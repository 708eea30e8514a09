/*
 * Both parsers hand the bare digits to one strict helper, which refuses empty text, leftover
 * characters and values beyond 64 bits.
 */
#include "numbers.h"

#include <charconv>

namespace qlcli {
namespace {

std::optional<uint64_t> Digits(std::string_view text, int base) {
  // from_chars takes a leading '-' for no unsigned type, but the digits must start at once.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character that is no digit, so "12a" is caught by `end`.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
  std::optional<uint64_t> value;
  // A bare "0x" falls to the decimal branch, which stops at the 'x' and refuses it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    value = Digits(text.substr(2), 16);
  } else {
    value = Digits(text, 10);
  }
  if (!value || *value > max) return std::nullopt;
  return value;
}

std::optional<uint64_t> ParseHexDigits(std::string_view text, std::size_t maxDigits) {
  if (text.size() > maxDigits) return std::nullopt;
  return Digits(text, 16);
}

}  // namespace qlcli
