/*
 * Converts between candump text and LogRecords. A reader takes lines one at a time, peels off the
 * time stamp, then sends the rest to the parser for the log form (ID#DATA) or for the screen form
 * (columns with a bracketed length). Parsers return nullptr or a reason in words, which the reader
 * hands out with the line's place before it goes on. State carried between lines covers a
 * preceding error frame, the sum of deltas and the channel numbers. The writer builds each log
 * line in a reused buffer and passes it to the sink in one piece.
 */
#include "candump_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <vector>

#include "log_formats.h"

namespace qlcli::logs {
namespace {

// Bit 29, one above the 29 bits of an extended identifier. ParseId strips it from error frames and
// FormatCompactFrame puts it back, so 20000004 is held as type kError with id 4.
constexpr uint32_t kErrorFlag = 0x20000000;

// Hex digit values, -1 for other characters.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  // Filling with -1 first makes every character not set below count as no digit; callers test for
  // a negative value.
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values['A' + i] = static_cast<int8_t>(10 + i);
    values['a' + i] = static_cast<int8_t>(10 + i);
  }
  return values;
}();

int Hex(char c) {
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise become a huge
  // index past the table.
  return kHexValues[static_cast<unsigned char>(c)];
}

// The latest time in nanoseconds of 64 bits: the year 2255.
constexpr int64_t kMaxSeconds = 9000000000;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Where the first blank is (the size when there is none); find_first_of would search its set for
// every character.
std::size_t FindBlank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !IsBlank(text[i])) ++i;
  return i;
}

// "\tcontroller-problem{rx-error-passive}": one decoded class of an error frame (candump -e).
bool IsErrorClassLine(std::string_view line) {
  std::size_t i = 1;
  if (line.empty() || line[0] != '\t') return false;
  while (i < line.size() && ((line[i] >= 'a' && line[i] <= 'z') || line[i] == '-')) ++i;
  // Needs at least one letter or dash between the tab and the brace, so a tab followed directly by
  // '{' is not taken for a class line.
  return i > 1 && i < line.size() && line[i] == '{';
}

std::string_view TrimLeft(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return text.substr(i);
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The next blank-separated word of `text`, taken off its front.
std::string_view Word(std::string_view& text) {
  // With no word left the result is an empty view; callers recognise the end of the line by that.
  text = TrimLeft(text);
  std::size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// Hex digits only, 1 to 8 of them.
bool HexNumber(std::string_view text, uint32_t* value) {
  // Eight digits fill the 32 bits of the value exactly; a ninth would shift the first one out.
  // `value` is written only on success.
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int digit = Hex(c);
    if (digit < 0) return false;
    v = v << 4 | static_cast<uint32_t>(digit);
  }
  *value = v;
  return true;
}

// The identifier of a frame: 3 digits or fewer standard, more extended; bit 29 of 8 digits an
// error frame.
const char* ParseId(std::string_view text, LogRecord& record) {
  uint32_t id = 0;
  // The number of digits, not the value, chooses the kind: 123 is standard, 00000123 is extended
  // with the same id.
  if ((text.size() != 3 && text.size() != 8) || !HexNumber(text, &id)) {
    return "the identifier takes 3 hex digits (standard) or 8 (extended)";
  }
  record.type = FrameType::kData;
  record.extended = false;
  // Tested before the range check below, which would refuse any value with bit 29 set. `extended`
  // stays false for error frames.
  if (text.size() == 8 && (id & kErrorFlag) != 0) {
    record.type = FrameType::kError;
    record.id = id & 0x1FFFFFFF;
    return nullptr;
  }
  if (text.size() == 8) {
    if (id > 0x1FFFFFFF) return "an extended identifier is at most 1FFFFFFF";
    record.extended = true;
  } else if (id > 0x7FF) {
    return "a standard identifier is at most 7FF";
  }
  record.id = id;
  return nullptr;
}

// Hex pairs, optionally separated by dots, at most `most`; nullptr or the reason.
const char* ParsePairs(std::string_view text, std::size_t most, LogRecord& record) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Dots are skipped between pairs only: DE.AD gives two bytes, while D.EAD fails because the
    // dot lands where the low digit belongs.
    if (text[i] == '.') {
      ++i;
      continue;
    }
    int high = Hex(text[i]);
    int low = i + 1 < text.size() ? Hex(text[i + 1]) : -1;
    if (high < 0 || low < 0) return "data are hex pairs such as DEADBEEF or DE.AD.BE.EF";
    // Checked before the store, so no byte is written past `most`. Empty text never gets here and
    // yields length 0.
    if (count == most) return most == 8 ? "at most 8 data bytes" : "at most 64 data bytes";
    record.data[count++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  record.length = static_cast<uint8_t>(count);
  return nullptr;
}

// "_X": a raw DLC of 9 to 15, allowed on 8 bytes only.
const char* ParseRawDlc(std::string_view& text, LogRecord& record) {
  std::size_t underscore = text.rfind('_');
  // Without a suffix record.dlc keeps the 0xFF its caller put there, which is how the caller tells
  // that no code was given.
  if (underscore == std::string_view::npos) return nullptr;
  std::string_view code = text.substr(underscore + 1);
  int dlc = code.size() == 1 ? Hex(code[0]) : -1;
  // Also catches the -1 of a missing, overlong or non-hex code. Codes 0 to 8 are refused because
  // they equal the plain length.
  if (dlc < 9) return "a data length code suffix is _9 to _F";
  record.dlc = static_cast<uint8_t>(dlc);
  // Cuts the suffix off the caller's text so that only the data remain: 1122334455667788_C leaves
  // the 16 digits and sets dlc to 12.
  text = text.substr(0, underscore);
  return nullptr;
}

}  // namespace

namespace {

// The common case at speed: 3 or 8 hex digits, '#', up to 8 hex pairs, no dots; false for
// anything else, which the full parser takes.
bool ParsePlainFrame(std::string_view text, LogRecord& record) {
  // The position of '#' decides the kind: in 123#DEAD it is at index 3, leaving 8 - 3 - 1 = 4
  // digits, or two bytes.
  std::size_t idLength = text.size() >= 4 && text[3] == '#'   ? 3
                         : text.size() >= 9 && text[8] == '#' ? 8
                                                              : 0;
  if (idLength == 0) return false;
  std::size_t digits = text.size() - idLength - 1;
  if (digits % 2 != 0 || digits > 16) return false;
  uint32_t id = 0;
  // Collects every digit value by OR instead of branching on each. A single -1 sets the sign bit
  // for good, so one test after the loops finds any bad character.
  int bad = 0;
  for (std::size_t i = 0; i < idLength; ++i) {
    int digit = Hex(text[i]);
    bad |= digit;
    // The mask keeps a -1 from spilling over the whole id; the result is thrown away later in that
    // case anyway.
    id = id << 4 | static_cast<uint32_t>(digit & 15);
  }
  const char* data = text.data() + idLength + 1;
  for (std::size_t i = 0; i < digits / 2; ++i) {
    int high = Hex(data[2 * i]), low = Hex(data[2 * i + 1]);
    bad |= high | low;
    record.data[i] = static_cast<uint8_t>((high & 15) << 4 | (low & 15));
  }
  // Error frames such as 20000004# leave here too, as their flag exceeds 1FFFFFFF, and ParseId
  // sorts them out. On false, record.data may already be partly overwritten, but the other fields
  // are untouched.
  if (bad < 0 || (idLength == 3 ? id > 0x7FF : id > 0x1FFFFFFF)) return false;
  record.type = FrameType::kData;
  record.extended = idLength == 8;
  record.id = id;
  record.fd = record.brs = record.esi = false;
  record.length = static_cast<uint8_t>(digits / 2);
  record.dlc = record.length;
  return true;
}

}  // namespace

// Tries the fast path first, then splits at the first '#' and reads the full notation: '##' starts
// CAN FD, 'R' a remote frame, anything else classic data. On failure the record may be partly
// filled, so callers must not use it.
const char* ParseCompactFrame(std::string_view text, LogRecord& record) {
  if (ParsePlainFrame(text, record)) return nullptr;
  std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return "expected ID#DATA";
  // A second '#' that does not directly follow the first marks CAN XL. Checking it before the
  // identifier gives this reason rather than a complaint about the number of digits.
  if (std::string_view after = text.substr(hash + 1);
      !after.empty() && after.front() != '#' && after.find('#') != std::string_view::npos) {
    return "a CAN XL frame, which logs here do not hold";
  }
  if (const char* bad = ParseId(text.substr(0, hash), record)) return bad;
  std::string_view rest = text.substr(hash + 1);
  record.fd = record.brs = record.esi = false;
  // Outside the valid codes 0 to 15, so it can stand for "no suffix seen"; each successful path
  // below replaces it with a real code.
  record.dlc = 0xFF;  // none given
  if (!rest.empty() && rest.front() == '#') {
    if (record.type == FrameType::kError) return "an error frame is no CAN FD frame";
    // For 123##1AB, rest is "#1AB": rest[1] is the flags digit 1 and the data start at index 2. A
    // non-negative result also proves that substr(2) below is within range.
    int flags = rest.size() >= 2 ? Hex(rest[1]) : -1;
    if (flags < 0) return "a CAN FD frame is ID##<flags><data>, such as 123##1DEAD";
    if (const char* bad = ParsePairs(rest.substr(2), 64, record)) return bad;
    // CAN FD has no code for lengths such as 9 or 13, so they are refused before LengthToDlc is
    // asked for one.
    if (!IsFdLength(record.length))
      return "a CAN FD frame holds 0-8, 12, 16, 20, 24, 32, 48 or 64 bytes";
    record.fd = true;
    // Bit 0 is BRS and bit 1 is ESI, so flags 3 sets both; higher bits are ignored.
    // FormatCompactFrame packs them the same way.
    record.brs = (flags & 1) != 0;
    record.esi = (flags & 2) != 0;
    record.dlc = LengthToDlc(record.length);
    return nullptr;
  }
  if (rest.find('#') != std::string_view::npos)
    return "a CAN XL frame, which logs here do not hold";
  if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r') &&
      record.type != FrameType::kError) {
    rest.remove_prefix(1);
    // The suffix goes first, so that what is left is at most one length digit: R8_C becomes "8"
    // with dlc 12.
    if (const char* bad = ParseRawDlc(rest, record)) return bad;
    record.type = FrameType::kRemote;
    record.length = 0;
    if (rest.size() > 1 || (rest.size() == 1 && (rest[0] < '0' || rest[0] > '8'))) {
      return "a remote frame is ID#R or ID#R0 to ID#R8";
    }
    if (rest.size() == 1) record.length = static_cast<uint8_t>(rest[0] - '0');
    // A raw code above 8 still means 8 bytes on classic CAN, so R4_C and a bare R_C, whose length
    // is 0, are refused.
    if (record.dlc != 0xFF && record.length != 8) {
      return "a data length code suffix (_9 to _F) follows a length of 8";
    }
    if (record.dlc == 0xFF) record.dlc = record.length;
    // A remote frame carries no bytes; clearing removes what the fast path or an earlier use of
    // the record left behind.
    record.data.fill(0);
    return nullptr;
  }
  // Must come before ParsePairs, which would reject the underscore as a bad hex digit.
  if (const char* bad = ParseRawDlc(rest, record)) return bad;
  if (const char* bad = ParsePairs(rest, 8, record)) return bad;
  if (record.dlc != 0xFF && record.length != 8) {
    return "a data length code suffix (_9 to _F) follows exactly 8 data bytes";
  }
  if (record.dlc == 0xFF) record.dlc = record.length;
  return nullptr;
}

// Inverse of ParseCompactFrame. The longest output is an extended CAN FD frame of 64 bytes: 8 + 2
// + 1 + 128 = 139 characters, with no terminating zero.
std::size_t FormatCompactFrame(const LogRecord& record, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  char* p = out;
  auto hex = [&](uint32_t value, int digits) {
    // Emits the highest digit first and keeps leading zeros, since the reader tells standard from
    // extended by the count: id 5 becomes 005 or 00000005.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *p++ = kDigits[value >> shift & 15];
  };
  if (record.type == FrameType::kError) {
    hex((record.id & 0x1FFFFFFF) | kErrorFlag, 8);
  } else if (record.extended) {
    hex(record.id & 0x1FFFFFFF, 8);
  } else {
    hex(record.id & 0x7FF, 3);
  }
  *p++ = '#';
  std::size_t length = record.length;
  if (record.type == FrameType::kRemote) {
    *p++ = 'R';
    if (length > 8) length = 8;
    // Length 0 is written as a bare R, which reads back as length 0.
    if (length > 0) *p++ = static_cast<char>('0' + length);
  } else {
    if (record.fd && record.type == FrameType::kData) {
      *p++ = '#';
      *p++ = kDigits[(record.brs ? 1 : 0) | (record.esi ? 2 : 0)];
    } else if (length > 8) {
      length = 8;
    }
    for (std::size_t i = 0; i < length; ++i) {
      *p++ = kDigits[record.data[i] >> 4];
      *p++ = kDigits[record.data[i] & 15];
    }
  }
  // The suffix appears only where the code says more than the length does: 8 bytes with dlc 12 end
  // in _C, with dlc 8 in nothing. CAN FD is left out because its length already determines the
  // code.
  if (!record.fd && length == 8 && record.dlc > 8 && record.dlc <= 15) {
    *p++ = '_';
    *p++ = kDigits[record.dlc];
  }
  return static_cast<std::size_t>(p - out);
}

namespace {

// "SECONDS.FRACTION", 1 to 9 decimals, as nanoseconds.
bool ParseSeconds(std::string_view text, int64_t* nanos) {
  std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // Twelve digits at most keep the sum below far from overflowing before it meets the range check.
  // A dot with nothing after it is refused, no dot at all is accepted.
  if (whole.empty() || whole.size() > 12 || fraction.size() > 9 ||
      (dot != std::string_view::npos && fraction.empty())) {
    return false;
  }
  int64_t seconds = 0, part = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
  }
  // Runs for nine places whatever the text holds, padding with zeros: "1.5" gives part 500000000.
  for (std::size_t i = 0; i < 9; ++i) {
    char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return false;
    part = part * 10 + (c - '0');
  }
  // 9000000000 seconds are 9 * 10^18 ns, just under the 64-bit limit of about 9.22 * 10^18, so the
  // product and the fraction fit.
  if (seconds > kMaxSeconds) return false;
  *nanos = seconds * 1000000000 + part;
  return true;
}

// "2023-11-14 22:13:20.123456", local time, as nanoseconds since the epoch.
bool ParseDateTime(std::string_view text, int64_t* nanos) {
  // YYYY-MM-DD HH:MM:SS then .fraction
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  // Reads a fixed-width field; the length check above guarantees that all positions up to 18
  // exist.
  auto number = [&](std::size_t at, std::size_t digits, int* value) {
    int v = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
  };
  std::tm when{};
  int year = 0, month = 0;
  // Second 60 is let through for leap seconds; mktime carries it into the next minute.
  if (!number(0, 4, &year) || !number(5, 2, &month) || !number(8, 2, &when.tm_mday) ||
      !number(11, 2, &when.tm_hour) || !number(14, 2, &when.tm_min) ||
      !number(17, 2, &when.tm_sec) || month < 1 || month > 12 || when.tm_mday < 1 ||
      when.tm_mday > 31 || when.tm_hour > 23 || when.tm_min > 59 || when.tm_sec > 60) {
    return false;
  }
  int64_t fraction = 0;
  if (text.size() > 19) {
    // ".123456": read as "0.123456".
    std::string_view digits = text.substr(19);
    char buffer[16] = "0";
    // A dot and nine decimals are 10 characters; with the leading "0" they fit the buffer of 16. A
    // lone dot becomes "0." and is refused by ParseSeconds.
    if (digits.front() != '.' || digits.size() > 10) return false;
    std::memcpy(buffer + 1, digits.data(), digits.size());
    if (!ParseSeconds(std::string_view(buffer, digits.size() + 1), &fraction)) return false;
  }
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  // A negative value asks mktime to work out from the zone rules whether summer time applies; 0
  // would shift summer stamps by an hour.
  when.tm_isdst = -1;
  std::time_t seconds = std::mktime(&when);
  if (seconds == static_cast<std::time_t>(-1)) return false;
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) return false;
  *nanos = static_cast<int64_t>(seconds) * 1000000000 + fraction;
  return true;
}

// Reads mixed forms line by line, deciding anew for each line. Next handles blank lines, class
// lines and error reports, and Parse works on one line's text.
class CandumpReader : public LogReader {
 public:
  CandumpReader(ByteSource& source, bool deltas) : lines_(source), deltas_(deltas) {}

  // Skips lines until one gives a record or a reason. A bad line does not stop the reading: the
  // next call takes the following line, unless the line was cut.
  ReadStatus Next(LogRecord& record, Unreadable& unreadable) override {
    while (!ended_ && lines_.Next()) {
      std::string_view line = lines_.Line();
      std::string_view text = TrimLeft(line);
      if (TrimRight(text).empty()) continue;
      // -e: an error frame's classes, each on a line of its own that starts with a tab.
      if (afterError_ && IsErrorClassLine(line)) continue;
      // Cleared only here, past the check above, so several class lines in a row are skipped after
      // one error frame, even with blank lines between them.
      afterError_ = false;
      // The view points into the current line, so it must not survive into the next one.
      quoted_ = {};
      // An endless line (a binary file, /dev/zero) ends the reading instead of filling memory.
      const char* why =
          lines_.Cut() ? "longer than 65536 characters; is it a text log?" : Parse(text, record);
      if (why == nullptr) {
        afterError_ = record.type == FrameType::kError;
        return ReadStatus::kRecord;
      }
      unreadable.line = lines_.Number();
      unreadable.offset = lines_.Offset();
      unreadable.text = lines_.Raw();
      unreadable.why.clear();
      if (!quoted_.empty()) unreadable.why.append("'").append(quoted_).append("': ");
      unreadable.why.append(why);
      unreadable.fatal = lines_.Cut();
      // After a cut line the rest of the input is not trusted to start at a line boundary; later
      // calls return kEnd.
      if (unreadable.fatal) ended_ = true;
      return ReadStatus::kUnreadable;
    }
    return ReadStatus::kEnd;
  }

  std::string_view Text() const override { return lines_.Raw(); }

 private:
  // Expects non-empty text with no leading blanks, as Next ensures; front() relies on it. Sets
  // time, channel and direction itself and leaves the frame to ParseLogFrame, ParseScreenFrame or
  // ParseCompactFrame.
  const char* Parse(std::string_view text, LogRecord& record) {
    record.direction = Direction::kRx;
    record.timeKnown = true;
    bool screen = false;
    // FastStamp changes `text` and the record only when it succeeds, so the branch below can start
    // over on the same text.
    if (text.front() == '(' && FastStamp(text, record)) {
      // "(1700000000.123456)", the usual form, taken in one pass.
    } else if (text.front() == '(') {
      std::size_t close = text.find(')');
      if (close == std::string_view::npos) return "the time stamp has no closing )";
      std::string_view stamp = text.substr(1, close - 1);
      text.remove_prefix(close + 1);
      // A blank inside the parentheses means date and time, a form of screen output only, hence no
      // ID#DATA is looked for after it.
      if (stamp.find(' ') != std::string_view::npos) {
        if (!ParseDateTime(stamp, &record.nanos)) {
          return "the time stamp is not '(SECONDS.MICROSECONDS)' or '(YYYY-MM-DD "
                 "HH:MM:SS.MICROSECONDS)'";
        }
        screen = true;
      } else if (!ParseSeconds(stamp, &record.nanos)) {
        return "the time stamp is not '(SECONDS.MICROSECONDS)'";
      } else {
        // candump prints an absolute time with 10 digits of seconds, -t z and -t d with 3.
        relative_ = stamp.find('.') < 10;
      }
    } else {
      std::string_view first = text.substr(0, FindBlank(text));
      if (first.find('#') != std::string_view::npos) {
        // A bare frame, any further words ignored.
        record.timeKnown = false;
        // The record may come from an earlier line, so the time and name are reset rather than
        // left.
        record.nanos = 0;
        record.channel = 1;
        record.channelName.clear();
        quoted_ = first;
        return ParseCompactFrame(first, record);
      }
      if (first.starts_with("DROPCOUNT:")) return "a count of frames the kernel dropped, no frame";
      // "1.5 can0 123#02": a log line whose time stamp lost its parentheses.
      std::string_view words = text;
      // Looks at three words, enough for time, interface and frame. `words` is a copy, so `text`
      // is still whole for the checks that follow.
      for (int i = 0; i < 3; ++i) {
        if (Word(words).find('#') != std::string_view::npos) {
          return "the time stamp is not '(SECONDS.MICROSECONDS)'";
        }
      }
      // No frame of any form: no identifier with '#', no length in brackets.
      if (text.find('#') == std::string_view::npos && text.find('[') == std::string_view::npos &&
          text.find('{') == std::string_view::npos) {
        quoted_ = first;
        return "expected ID#DATA, a candump log line or a line candump prints";
      }
      screen = true;
      record.timeKnown = false;
      record.nanos = 0;
    }
    std::string_view name = Word(text);
    if (name.empty()) return "expected an interface name and a frame";
    record.channelName.assign(name);
    record.channel = channels_.Number(name);
    std::string_view rest = TrimLeft(text);
    std::string_view next = rest.substr(0, FindBlank(rest));
    if (next.empty()) return "expected '(SECONDS) INTERFACE ID#DATA'";
    const char* why = nullptr;
    // Log and screen forms can share the same stamp; a '#' in the word after the interface tells
    // them apart.
    if (!screen && next.find('#') != std::string_view::npos) {
      quoted_ = next;
      why = ParseLogFrame(rest, record);
    } else {
      why = ParseScreenFrame(rest, record);
      // Deltas 0.1, 0.25 and 0.05 come out as 0.1, 0.35 and 0.4 s. Log lines, absolute stamps and
      // lines that fail to parse do not enter the sum.
      if (why == nullptr && record.timeKnown && relative_ && deltas_) {
        sum_ += record.nanos;
        record.nanos = sum_;
      }
    }
    return why;
  }

  // "(DIGITS.DIGITS)": the time (1 to 12 digits of seconds, 1 to 9 decimals) taken off `text`;
  // false for anything else, left to the full parser.
  bool FastStamp(std::string_view& text, LogRecord& record) {
    std::size_t i = 1, size = text.size();
    int64_t seconds = 0, fraction = 0;
    // Index 0 is the parenthesis, so i <= 12 admits 12 digits; a 13th stops the loop and fails the
    // test for the dot.
    while (i < size && i <= 12 && text[i] >= '0' && text[i] <= '9') {
      seconds = seconds * 10 + (text[i++] - '0');
    }
    std::size_t wholeDigits = i - 1;
    if (wholeDigits == 0 || i >= size || text[i] != '.') return false;
    std::size_t start = ++i;
    while (i < size && i - start < 9 && text[i] >= '0' && text[i] <= '9') {
      fraction = fraction * 10 + (text[i++] - '0');
    }
    std::size_t decimals = i - start;
    if (decimals == 0 || i >= size || text[i] != ')') return false;
    // Indexed by the number of decimals: (1700000000.123456) has six, so 123456 * 1000 gives
    // 123456000 ns. Entry 0 is never used, as zero decimals were refused above.
    static constexpr int64_t kScale[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                           10000,      1000,      100,      10,      1};
    if (seconds > kMaxSeconds) return false;
    record.nanos = seconds * 1000000000 + fraction * kScale[decimals];
    // Same rule as in Parse: fewer than 10 digits of seconds means a relative stamp, such as
    // 003.250000.
    relative_ = wholeDigits < 10;
    text.remove_prefix(i + 1);
    return true;
  }

  // "123#DEAD", then " R" or " T" with -x; further words are left alone.
  static const char* ParseLogFrame(std::string_view rest, LogRecord& record) {
    std::string_view frame = Word(rest);
    if (const char* bad = ParseCompactFrame(frame, record)) return bad;
    std::string_view direction = Word(rest);
    // Any other word leaves the kRx that Parse set beforehand.
    if (direction == "T") record.direction = Direction::kTx;
    return nullptr;
  }

  // "[RX|TX B|- E|-]  123   [4]  DE AD BE EF" and its kin.
  static const char* ParseScreenFrame(std::string_view rest, LogRecord& record) {
    std::string_view word = Word(rest);
    bool columns = false;
    bool brs = false, esi = false;
    // These words appear with -x and bring two more columns, which have to be consumed before the
    // identifier.
    if (word == "RX" || word == "TX") {
      record.direction = word == "TX" ? Direction::kTx : Direction::kRx;
      std::string_view b = Word(rest), e = Word(rest);
      if (b.size() != 1 || e.size() != 1) return "expected the B and E columns after RX or TX";
      brs = b == "B";
      esi = e == "E";
      columns = true;
      word = Word(rest);
    }
    // Sets record.type, which the checks on length, remote request and ERRORFRAME below depend on.
    if (const char* bad = ParseId(word, record)) return bad;
    std::string_view length = Word(rest);
    record.fd = record.brs = record.esi = false;
    record.dlc = 0xFF;
    std::size_t count = 0;
    // One digit in brackets is classic and two are CAN FD, so [8] and [08] are different frames of
    // the same length.
    if (length.size() == 3 && length.front() == '[' && length.back() == ']' && length[1] >= '0' &&
        length[1] <= '8') {
      count = static_cast<std::size_t>(length[1] - '0');
    } else if (length.size() == 4 && length.front() == '[' && length.back() == ']' &&
               Hex(length[1]) >= 0 && Hex(length[1]) <= 9 && Hex(length[2]) >= 0 &&
               Hex(length[2]) <= 9) {
      count = static_cast<std::size_t>(Hex(length[1]) * 10 + Hex(length[2]));
      if (!IsFdLength(count)) return "a CAN FD frame holds 0-8, 12, 16, 20, 24, 32, 48 or 64 bytes";
      if (record.type != FrameType::kData) return "an error frame is no CAN FD frame";
      record.fd = true;
    } else if (length.size() == 3 && length.front() == '{' && length.back() == '}' &&
               Hex(length[1]) >= 9) {
      // Braces hold a raw code instead of a length: {C} is 8 bytes with dlc 12.
      count = 8;
      record.dlc = static_cast<uint8_t>(Hex(length[1]));
    } else {
      return "expected the length as [N], [NN] or {X} after the identifier";
    }
    // The columns are printed for classic frames too, where BRS and ESI have no meaning, so they
    // count only for CAN FD.
    if (columns && record.fd) {
      record.brs = brs;
      record.esi = esi;
    }
    rest = TrimLeft(rest);
    if (rest.starts_with("remote request")) {
      if (record.fd || record.type == FrameType::kError) return "a remote frame is classic";
      record.type = FrameType::kRemote;
      record.length = static_cast<uint8_t>(count);
      if (record.dlc == 0xFF) record.dlc = record.length;
      record.data.fill(0);
      // 14 is the length of "remote request".
      rest = TrimLeft(rest.substr(14));
      return rest.empty() ? nullptr : "unexpected text after 'remote request'";
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view pair = Word(rest);
      if (pair.size() != 2 || Hex(pair[0]) < 0 || Hex(pair[1]) < 0) {
        return "fewer data bytes than the length says";
      }
      record.data[i] = static_cast<uint8_t>(Hex(pair[0]) << 4 | Hex(pair[1]));
    }
    record.length = static_cast<uint8_t>(count);
    // Classic frames use the length as code; CAN FD lengths above 8 need the table, 12 bytes being
    // code 9.
    if (record.dlc == 0xFF) record.dlc = record.fd ? LengthToDlc(record.length) : record.length;
    rest = TrimRight(TrimLeft(rest));
    if (rest.empty()) return nullptr;
    if (rest == "ERRORFRAME") {
      return record.type == FrameType::kError ? nullptr
                                              : "ERRORFRAME after a frame with no error flag";
    }
    // -a: the bytes as ASCII in quotes.
    if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'') return nullptr;
    return "unexpected text after the data";
  }

  // Owns the line buffer that quoted_ and the text of an Unreadable point into.
  LineReader lines_;
  bool deltas_;
  // Set by each numeric stamp and consulted only when deltas_ is on.
  bool relative_ = false;
  bool afterError_ = false;
  bool ended_ = false;
  std::string_view quoted_;  // the frame a reason is about
  // Nanoseconds of all deltas so far, the time given to the latest delta line.
  int64_t sum_ = 0;
  ChannelMap channels_;
};

class CandumpWriter : public LogWriter {
 public:
  explicit CandumpWriter(ByteSink& sink) : sink_(sink) {}

  void Write(const LogRecord& record) override {
    // The frame takes at most 160 bytes, the time 24, the name its length.
    std::size_t most = 200 + std::max<std::size_t>(record.channelName.size(), 24);
    // Grows when needed and never shrinks, so a long run of records settles into no further
    // allocation.
    if (buffer_.size() < most) buffer_.resize(most);
    char* line = buffer_.data();
    // The format has no sign for times, so anything before the epoch is written as 0.
    int64_t nanos = record.nanos > 0 ? record.nanos : 0;
    int64_t seconds = nanos / 1000000000;
    // Digits below a microsecond are cut off, not rounded: 1500000999 ns becomes 1.500000.
    int64_t micros = nanos % 1000000000 / 1000;
    char* p = line;
    *p++ = '(';
    char digits[24];
    int n = 0;
    // Collects digits from the last to the first and then pads to 10. The padding makes the line
    // read back as absolute: 5 s is written as 0000000005, which the reader does not take for a
    // delta.
    do {
      digits[n++] = static_cast<char>('0' + seconds % 10);
      seconds /= 10;
    } while (seconds > 0);
    while (n < 10) digits[n++] = '0';
    while (n > 0) *p++ = digits[--n];
    *p++ = '.';
    // Writes six places with leading zeros, so 42 microseconds become 000042.
    for (int64_t div = 100000; div > 0; div /= 10)
      *p++ = static_cast<char>('0' + micros / div % 10);
    *p++ = ')';
    *p++ = ' ';
    p += ChannelNameInto(record, p);
    *p++ = ' ';
    p += FormatCompactFrame(record, p);
    if (record.direction == Direction::kTx) {
      *p++ = ' ';
      *p++ = 'T';
    }
    *p++ = '\n';
    sink_.Write(std::string_view(line, static_cast<std::size_t>(p - line)));
  }

 private:
  // Held by reference: the sink has to outlive the writer.
  ByteSink& sink_;
  std::vector<char> buffer_;
};

// FormatInfo::reader is a plain function pointer taking only the source, so the `deltas` choice
// needs a function for each value.
std::unique_ptr<LogReader> ReadLog(ByteSource& source) {
  return MakeCandumpReader(source, false);
}
std::unique_ptr<LogReader> ReadDeltas(ByteSource& source) {
  return MakeCandumpReader(source, true);
}

}  // namespace

std::unique_ptr<LogReader> MakeCandumpReader(ByteSource& source, bool deltas) {
  return std::make_unique<CandumpReader>(source, deltas);
}

std::unique_ptr<LogWriter> MakeCandumpWriter(ByteSink& sink) {
  return std::make_unique<CandumpWriter>(sink);
}

// Sets no sniff function: this format is never recognised by its first bytes, but GuessFormat
// falls back to it.
FormatInfo CandumpLogFormat() {
  FormatInfo info;
  info.name = "candump";
  info.extension = ".log";
  info.text = true;
  info.holds =
      "candump log (-L/-l) read and written; every candump screen form read (-t a/z/A, -x, "
      "-a, -e); classic, CAN FD (BRS, ESI), remote, error frames, raw DLC, interface names, Tx "
      "marks, microsecond times";
  info.reader = ReadLog;
  info.writer = MakeCandumpWriter;
  return info;
}

// Has no extension and no writer, so it can be picked by name only and not written. Delta stamps
// look just like those counted from the first line, so the user has to say which they are.
FormatInfo CandumpDeltaFormat() {
  FormatInfo info;
  info.name = "candump-delta";
  info.text = true;
  info.holds = "candump screen output of -t d (times between lines), read only; else as candump";
  info.reader = ReadDeltas;
  return info;
}

}  // namespace qlcli::logs
