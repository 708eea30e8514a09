// Unsigned numbers in text, as options, tables and protocols write them: the one parser of the
// tool's numbers, over std::from_chars. The whole text is the number: no sign, no space, no
// leading "+".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qlcli {

// Decimal digits, or hexadecimal digits after "0x" or "0X"; at most `max`.
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max);

// Hexadecimal digits only, no prefix, 1 to `maxDigits` of them (both cases).
std::optional<uint64_t> ParseHexDigits(std::string_view text, std::size_t maxDigits);

}  // namespace qlcli
