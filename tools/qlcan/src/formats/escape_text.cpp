#include "escape_text.h"

#include <cstdint>

namespace qlcli {

std::size_t Utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  auto at = [&](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint8_t lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  uint32_t code = 0;
  uint32_t least = 0;  // the smallest code point of that length: below it is an overlong form
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (at(i) & 0x3Fu);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = Utf8SequenceLength(bytes.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace {

// Code points that print nothing of their own or reorder what follows on the line.
bool Printable(std::string_view sequence) {
  auto at = [&](std::size_t i) { return static_cast<uint8_t>(sequence[i]); };
  if (sequence.size() == 1) return at(0) >= 0x20 && at(0) < 0x7F;
  if (sequence.size() == 2) return !(at(0) == 0xC2 && at(1) < 0xA0);  // C1 controls
  if (sequence.size() == 3 && at(0) == 0xE2 && at(1) == 0x80) {
    return !(at(2) >= 0xA8 && at(2) <= 0xAE);  // line and paragraph separators, embeddings
  }
  if (sequence.size() == 3 && at(0) == 0xE2 && at(1) == 0x81) {
    return !(at(2) >= 0xA6 && at(2) <= 0xA9);  // isolates
  }
  return true;
}

}  // namespace

std::string EscapeText(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = Utf8SequenceLength(bytes.substr(i));
    if (length != 0 && Printable(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    // An invalid sequence is escaped byte by byte; a valid unprintable one whole.
    std::size_t count = length == 0 ? 1 : length;
    for (std::size_t k = 0; k < count; ++k) {
      uint8_t byte = static_cast<uint8_t>(bytes[i + k]);
      out += "\\x";
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
    i += count;
  }
  return out;
}

}  // namespace qlcli
