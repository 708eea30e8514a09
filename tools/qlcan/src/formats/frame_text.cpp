/*
 * Converts CAN frames between their text notation, the CanFrame struct and the adapter's
 * identifier word, and splits candump log lines. ParseAnyFrame sorts a text by notation and leaves
 * classic frames to ParseFrame, which does the strict checking and fills the struct. ParseLogLine
 * only cuts out the frame field as text, and FormatLogLine puts a time stamp before what
 * FormatFrame writes. The parsers report failure through an empty optional and a reason in `why`,
 * which must point to a string.
 */
#include "frame_text.h"

#include "numbers.h"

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

// 1 to 8 hex digits.
std::optional<uint32_t> HexValue(std::string_view digits) {
  std::optional<uint64_t> value = ParseHexDigits(digits, 8);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace

std::optional<CanFrame> ParseFrame(std::string_view text, std::string* why) {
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
  // The length is checked apart from the value because it alone tells standard from extended:
  // 00000123 is an extended identifier, while 0123 is refused although its value would fit.
  if (!id || (idText.size() != 3 && idText.size() != 8)) {
    return refuse("the identifier takes 3 hex digits (standard) or 8 (extended)");
  }
  frame.extended = idText.size() == 8;
  if (frame.extended ? *id > 0x1FFFFFFF : *id > 0x7FF) {
    return refuse(frame.extended ? "an extended identifier is at most 1FFFFFFF"
                                 : "a standard identifier is at most 7FF");
  }
  frame.id = *id;
  // Tested before the data loop, which would otherwise refuse these notations with the less
  // helpful message about hex pairs.
  if (!rest.empty() && rest.front() == '#') return refuse("CAN FD frames are not supported");
  if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) {
    return refuse("remote frames are not supported");
  }

  std::size_t count = 0;
  std::size_t i = 0;
  // Dots are skipped between pairs but not inside one, so DE.AD is read and D.EAD is refused. The
  // loop ends at the end of the text or at the '_' of a length code.
  while (i < rest.size() && rest[i] != '_') {
    if (rest[i] == '.') {
      ++i;
      continue;
    }
    // The bounds test comes first, so that a lone last digit is refused before rest[i + 1] is
    // read.
    if (i + 1 >= rest.size() || HexDigit(rest[i]) < 0 || HexDigit(rest[i + 1]) < 0) {
      return refuse("data are hex pairs such as DEADBEEF or DE.AD.BE.EF");
    }
    // Must stay ahead of the store below, since `data` has room for 8 bytes.
    if (count == 8) return refuse("at most 8 data bytes");
    frame.data[count++] = static_cast<uint8_t>(HexDigit(rest[i]) * 16 + HexDigit(rest[i + 1]));
    i += 2;
  }
  frame.dlc = static_cast<uint8_t>(count);
  // Text is left only when the loop stopped at '_'. With 1122334455667788_C, `count` is 8 and the
  // code becomes 12; _8 is refused, as 8 bytes already give that code without a suffix.
  if (i < rest.size()) {
    std::string_view dlcText = rest.substr(i + 1);
    std::optional<uint32_t> dlc = HexValue(dlcText);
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

// Reads all 8 bytes of `data` whatever `dlc` says, so the caller must supply that many.
CanFrame FromWire(uint32_t id, uint8_t dlc, const uint8_t data[8], uint8_t idMode) {
  CanFrame frame;
  frame.extended = idMode == 1 || (id & kExtendedFlag) != 0 || (id & ~kExtendedFlag) > 0x7FF;
  // An extended identifier keeps its low 29 bits: 80000123 becomes 123 with `extended` set. A
  // standard one needs no mask, since the test above left it at most 7FF.
  frame.id = frame.extended ? id & 0x1FFFFFFF : id;
  frame.dlc = dlc;
  for (std::size_t i = 0; i < 8; ++i) frame.data[i] = data[i];
  return frame;
}

std::string FormatFrame(const CanFrame& frame) {
  // The longest text is 8 identifier digits, '#', 16 data digits and a 2-character suffix: 27
  // characters and the terminator, so `n` stays within the buffer.
  char text[40];
  int n = std::snprintf(text, sizeof text, frame.extended ? "%08" PRIX32 "#" : "%03" PRIX32 "#",
                        frame.id);
  // The length code may exceed 8, but the array holds 8 bytes; a code of 12 prints 8 bytes and
  // then _C.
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
  // The remainder is padded to six digits, so 1000123 microseconds read 1.000123 and not 1.123.
  std::snprintf(stamp, sizeof stamp, "(%" PRId64 ".%06" PRId64 ") qlcan0 ", micros / 1000000,
                micros % 1000000);
  return stamp + FormatFrame(frame);
}

// The order of the tests decides the kind, because the notations overlap. `frame` is left
// untouched unless the result is kClassic.
std::optional<FrameKind> ParseAnyFrame(std::string_view text, CanFrame* frame, std::string* why) {
  auto refuse = [&](const std::string& reason) -> std::optional<FrameKind> {
    *why = std::string("'").append(text).append("': ").append(reason);
    return std::nullopt;
  };
  std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return refuse("expected ID#DATA");
  std::string_view idText = text.substr(0, hash);
  std::string_view rest = text.substr(hash + 1);
  std::optional<uint32_t> id = HexValue(idText);
  // Looser than ParseFrame, since a CAN XL frame may have an identifier of another length, such as
  // 45123; the other kinds check for 3 or 8 digits themselves.
  if (!id || idText.empty() || idText.size() > 8) return refuse("the identifier is not hex");
  // Only checks the pairs and their number; nothing is stored, as these kinds have no place in
  // CanFrame.
  auto hexPairs = [](std::string_view data, std::size_t maxBytes) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '.') continue;
      if (i + 1 >= data.size() || HexDigit(data[i]) < 0 || HexDigit(data[i + 1]) < 0) return false;
      ++i;
      if (++count > maxBytes) return false;
    }
    return true;
  };
  // Has to come before the search for a further '#', which would also find the second one of
  // 123##1DEAD and call the frame CAN XL.
  if (!rest.empty() && rest.front() == '#') {
    // CAN FD: a flags nibble, then up to 64 bytes.
    if (idText.size() != 3 && idText.size() != 8) {
      return refuse("the identifier takes 3 hex digits (standard) or 8 (extended)");
    }
    if (rest.size() < 2 || HexDigit(rest[1]) < 0 || !hexPairs(rest.substr(2), 64)) {
      return refuse("a CAN FD frame is ID##<flags><data>, such as 123##1DEAD");
    }
    return FrameKind::kFd;
  }
  if (rest.find('#') != std::string_view::npos) return FrameKind::kXl;
  if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) {
    if (idText.size() != 3 && idText.size() != 8) {
      return refuse("the identifier takes 3 hex digits (standard) or 8 (extended)");
    }
    std::string_view length = rest.substr(1);
    // HexDigit rules out what is no digit, and the comparison with '8' rules out 9 and the
    // letters, which sort after it.
    if (length.size() > 1 || (length.size() == 1 && (HexDigit(length[0]) < 0 || length[0] > '8'))) {
      return refuse("a remote frame is ID#R or ID#R0 to ID#R8");
    }
    return FrameKind::kRemote;
  }
  // Bit 29 lies above the 29-bit identifier range, so ParseFrame would refuse such a text as too
  // large if it came first.
  if (idText.size() == 8 && (*id & 0x20000000u) != 0) {
    if (!hexPairs(rest, 8)) return refuse("an error frame carries 8 data bytes as hex pairs");
    return FrameKind::kError;
  }
  // ParseFrame has already put its own reason into `why`, so it is passed on unchanged.
  std::optional<CanFrame> classic = ParseFrame(text, why);
  if (!classic) return std::nullopt;
  *frame = *classic;
  return FrameKind::kClassic;
}

// The returned fields are views into `line`, so the text behind it must outlive the entry.
std::optional<LogEntry> ParseLogLine(std::string_view line, std::string* why) {
  auto refuse = [&](const std::string& reason) -> std::optional<LogEntry> {
    *why = reason;
    return std::nullopt;
  };
  // Fields are separated by spaces or tabs; the third is the frame.
  std::string_view fields[3];
  std::size_t count = 0;
  std::size_t pos = 0;
  while (count < 3) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos == line.size()) break;
    std::size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    fields[count++] = line.substr(pos, end - pos);
    pos = end;
  }
  if (count < 3) return refuse("expected '(SECONDS) INTERFACE ID#DATA'");
  std::string_view stamp = fields[0];
  if (stamp.size() < 3 || stamp.front() != '(' || stamp.back() != ')') {
    return refuse("the time stamp is not '(SECONDS.MICROSECONDS)'");
  }
  stamp = stamp.substr(1, stamp.size() - 2);
  std::size_t dot = stamp.find('.');
  std::string_view whole = stamp.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : stamp.substr(dot + 1);
  auto digits = [](std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Twelve digits of seconds times 1000000 stay below 10^18, which fits int64_t. `digits` accepts
  // an empty text, hence the separate tests: (17) is taken, (17.) and (.5) are not.
  if (whole.empty() || whole.size() > 12 || !digits(whole) || fraction.size() > 9 ||
      !digits(fraction) || (dot != std::string_view::npos && fraction.empty())) {
    return refuse("the time stamp is not '(SECONDS.MICROSECONDS)'");
  }
  LogEntry entry;
  for (char c : whole) entry.micros = entry.micros * 10 + (c - '0');
  int64_t micros = 0;
  // Takes exactly six decimals, filling up with zeros: .5 gives 500000 and .123456789 gives
  // 123456.
  for (std::size_t i = 0; i < 6; ++i)
    micros = micros * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  // Up to here entry.micros held whole seconds.
  entry.micros = entry.micros * 1000000 + micros;
  entry.interface = fields[1];
  entry.frame = fields[2];
  return entry;
}

}  // namespace qlcli
