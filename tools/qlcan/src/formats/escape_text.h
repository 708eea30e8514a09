// Text from a file or a peer as it may appear in one of the tool's messages: printable UTF-8 is
// kept, every other byte (control characters, invalid UTF-8, C1 controls, the characters that
// turn the direction of a line) is written as \xNN, so that no message carries a raw byte of
// the input to a terminal or a log.
#pragma once

#include <string>
#include <string_view>

namespace qlcli {

// "caf\xE9" for the bytes 63 61 66 E9; "°C" stays "°C" (C2 B0 is valid UTF-8).
std::string EscapeText(std::string_view bytes);

// The length of the valid UTF-8 sequence at the start of `bytes` (1 to 4), or 0 when it starts
// with no valid sequence (an overlong form, a surrogate, a code point above U+10FFFF, a
// sequence cut short or a stray continuation byte).
std::size_t Utf8SequenceLength(std::string_view bytes);

// Whether the whole text is valid UTF-8.
bool IsValidUtf8(std::string_view bytes);

}  // namespace qlcli
