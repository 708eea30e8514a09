/*
 * Converts CAN frames between text such as 123#DEADBEEF, the CanFrame struct and the identifier
 * word used on the wire. ParseFrame checks the text from left to right and fills the struct, or
 * explains a refusal through its string pointer. FormatFrame writes the same notation back, and
 * FormatLogLine puts a time stamp in front of it. WireId and FromWire fold the extended mark into
 * the identifier word and take it out again. Nothing here keeps state between calls.
 */
#include "frame_text.h"

#include <cinttypes>
#include <cstdio>

namespace qlcli {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Empty text gives 0, and past 8 digits the high ones are shifted out unnoticed, so callers check
// the length themselves.
std::optional<uint32_t> HexValue(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return value;
}

}  // namespace

std::optional<CanFrame> ParseFrame(std::string_view text, std::string* why) {
  // Needs a valid `why`, which is written only on a refusal.
  auto refuse = [&](const std::string& reason) -> std::optional<CanFrame> {
    // Appended in place: chained operator+ trips GCC 12's -O3 restrict check.
    why->assign(1, '\'').append(text).append("': ").append(reason);
    return std::nullopt;
  };
  std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return refuse("expected ID#DATA");
  std::string_view idText = text.substr(0, hash);
  std::string_view rest = text.substr(hash + 1);

  CanFrame frame;
  std::optional<uint32_t> id = HexValue(idText);
  if (!id || (idText.size() != 3 && idText.size() != 8)) {
    return refuse("the identifier takes 3 hex digits (standard) or 8 (extended)");
  }
  frame.extended = idText.size() == 8;
  if (frame.extended ? *id > 0x1FFFFFFF : *id > 0x7FF) {
    return refuse(frame.extended ? "an extended identifier is at most 1FFFFFFF"
                                 : "a standard identifier is at most 7FF");
  }
  frame.id = *id;
  if (!rest.empty() && rest.front() == '#') return refuse("CAN FD frames are not supported");
  if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) {
    return refuse("remote frames are not supported");
  }

  std::size_t count = 0;
  std::size_t i = 0;
  while (i < rest.size() && rest[i] != '_') {
    if (rest[i] == '.') {
      ++i;
      continue;
    }
    // The bounds test comes first, so a lone last digit is refused without reading past the end.
    if (i + 1 >= rest.size() || HexDigit(rest[i]) < 0 || HexDigit(rest[i + 1]) < 0) {
      return refuse("data are hex pairs such as DEADBEEF or DE.AD.BE.EF");
    }
    if (count == 8) return refuse("at most 8 data bytes");
    frame.data[count++] = static_cast<uint8_t>(HexDigit(rest[i]) * 16 + HexDigit(rest[i + 1]));
    i += 2;
  }
  frame.dlc = static_cast<uint8_t>(count);
  if (i < rest.size()) {
    std::string_view dlcText = rest.substr(i + 1);
    std::optional<uint32_t> dlc = HexValue(dlcText);
    // One hex digit tops out at 15, so 123#1122334455667788_C parses to 8 data bytes with dlc 12,
    // while _8 is refused.
    if (count != 8 || dlcText.size() != 1 || !dlc || *dlc < 9) {
      return refuse("a data length code suffix (_9 to _F) follows exactly 8 data bytes");
    }
    frame.dlc = static_cast<uint8_t>(*dlc);
  }
  return frame;
}

uint32_t WireId(const CanFrame& frame) {
  return frame.extended ? frame.id | kExtendedFlag : frame.id;
}

CanFrame FromWire(uint32_t id, uint8_t dlc, const uint8_t data[8], uint8_t idMode) {
  CanFrame frame;
  // An identifier too large for 11 bits counts as extended even without the flag or mode: 0x800
  // does, 0x7FF does not.
  frame.extended = idMode == 1 || (id & kExtendedFlag) != 0 || (id & ~kExtendedFlag) > 0x7FF;
  frame.id = frame.extended ? id & 0x1FFFFFFF : id;
  frame.dlc = dlc;
  for (std::size_t i = 0; i < 8; ++i) frame.data[i] = data[i];
  return frame;
}

std::string FormatFrame(const CanFrame& frame) {
  char text[40];
  int n = std::snprintf(text, sizeof text, frame.extended ? "%08" PRIX32 "#" : "%03" PRIX32 "#",
                        frame.id);
  // The dlc can exceed the 8 stored bytes, so the loop is capped. The longest result, 8 digits, #,
  // 16 digits and _F, is 27 characters and fits the buffer.
  std::size_t shown = frame.dlc < 8 ? frame.dlc : 8;
  for (std::size_t i = 0; i < shown; ++i) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%02X", frame.data[i]);
  }
  // A data length code of 9 to 15 on 8 bytes, so that the text reads back as the same frame.
  if (frame.dlc > 8 && frame.dlc <= 15) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "_%X", frame.dlc);
  }
  return std::string(text, static_cast<std::size_t>(n));
}

std::string FormatLogLine(int64_t micros, const CanFrame& frame) {
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "(%" PRId64 ".%06" PRId64 ") qlcan0 ", micros / 1000000,
                micros % 1000000);
  return stamp + FormatFrame(frame);
}

}  // namespace qlcli
