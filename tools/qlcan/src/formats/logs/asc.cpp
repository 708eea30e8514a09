/*
 * Turns the text lines of an ASC log into log records and writes records back as ASC text. On the
 * way in, header lines set the number base, the time mode and the time base, and each later event
 * line is read with those settings, so one parser must see the lines of one file in their order.
 * Classic and CANFD lines take separate paths that share the identifier and data byte checks. On
 * the way out, the formatter puts the header before the first frame, writes times relative to that
 * header's date and closes the trigger block at the end. The format record at the bottom hands out
 * the reader, the writer and the content check.
 */
#include "asc.h"

#include <cstring>
#include <memory>

#include "line_log_reader.h"
#include "log_formats.h"
#include "text_fields.h"
#include "wall_clock.h"

namespace qlcli::logs {
namespace {

constexpr std::size_t kMaxFields = 100;  // a CANFD line has 64 data fields and about 20 more

// Folds only A to Z of `field`, whatever the locale; `word` must be given in lower case, since a
// capital in it could never match.
bool Is(std::string_view field, const char* word) {
  std::size_t n = std::strlen(word);
  if (field.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = field[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// English and German abbreviations, in ASCII, ISO-8859-1 or UTF-8 ("Mär").
int Month(std::string_view name) {
  static constexpr const char* kEnglish[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (Is(name, kEnglish[i])) return i + 1;
  }
  if (Is(name, "mai")) return 5;
  if (Is(name, "okt")) return 10;
  if (Is(name, "dez")) return 12;
  if (Is(name, "mrz") || name == "M\xE4r" || name == "M\xC3\xA4r" || name == "m\xE4r" ||
      name == "m\xC3\xA4r") {
    return 3;
  }
  return 0;
}

// "<weekday> <month> <day> <hh:mm:ss[.fff]> [AM|PM] <year>"; the weekday word is not checked.
std::optional<int64_t> ParseDate(const std::string_view* fields, std::size_t count) {
  // Here fields[0] is the weekday, as the caller has already dropped "date" or "Begin
  // Triggerblock".
  if (count < 5) return std::nullopt;
  CivilTime civil;
  civil.month = Month(fields[1]);
  std::optional<uint32_t> day = FieldNumber(fields[2], 10, 31);
  std::string_view clock = fields[3];
  std::size_t yearField = 4;
  int meridiem = 0;  // 1 AM, 2 PM
  // An AM/PM word moves the year from field 4 to field 5; the `yearField >= count` test below
  // catches a line that ends right after that word.
  if (Is(fields[4], "am") || Is(fields[4], "pm")) {
    meridiem = Is(fields[4], "am") ? 1 : 2;
    yearField = 5;
  }
  if (civil.month == 0 || !day || yearField >= count) return std::nullopt;
  std::optional<uint32_t> year = FieldNumber(fields[yearField], 10, 9999);
  // The length check comes first so that the colon tests and the fixed-position substr calls below
  // stay inside the text.
  if (!year || clock.size() < 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  std::optional<uint32_t> hour = FieldNumber(clock.substr(0, 2), 10, 23);
  std::optional<uint32_t> minute = FieldNumber(clock.substr(3, 2), 10, 59);
  std::optional<int64_t> seconds = FieldDecimal(clock.substr(6), kNsPerSecond);
  // Anything below 61 seconds passes, so a leap second such as 23:59:60.5 is not refused.
  if (!hour || !minute || !seconds || *seconds < 0 || *seconds >= 61 * kNsPerSecond) {
    return std::nullopt;
  }
  int h = static_cast<int>(*hour);
  if (meridiem != 0) {
    if (h < 1 || h > 12) return std::nullopt;
    // The remainder turns 12 into 0 before the afternoon is added: 12 AM gives 0, 12 PM gives 12,
    // 1 PM gives 13.
    h = h % 12 + (meridiem == 2 ? 12 : 0);
  }
  civil.day = static_cast<int>(*day);
  civil.year = static_cast<int>(*year);
  civil.hour = h;
  civil.minute = static_cast<int>(*minute);
  civil.second = static_cast<int>(*seconds / kNsPerSecond);
  civil.nanos = *seconds % kNsPerSecond;
  return LocalToUnixNs(civil);
}

// "123", "1F334455x": 29 bits with the x suffix, else 11.
bool ParseId(std::string_view field, int base, LogRecord& frame, std::string& why) {
  // The suffix alone decides the width, not the value: "123x" is an extended identifier 0x123 in
  // base 16. The limits are numeric, so in base 10 the largest standard identifier reads "2047".
  frame.extended = !field.empty() && (field.back() == 'x' || field.back() == 'X');
  if (frame.extended) field.remove_suffix(1);
  std::optional<uint32_t> id = FieldNumber(field, base, frame.extended ? 0x1FFFFFFF : 0x7FF);
  if (!id) {
    why = frame.extended ? "bad extended identifier (at most 1FFFFFFF, with an x)"
                         : "bad identifier (at most 7FF; extended ones end in x)";
    return false;
  }
  frame.id = *id;
  return true;
}

// `wanted` must not exceed the room in frame.data; the callers keep it to 8 for classic frames and
// 64 for FD. Fields after the wanted ones are not looked at, and frame.length is set only once all
// bytes have been read.
bool ParseBytes(const std::string_view* fields, std::size_t available, std::size_t wanted, int base,
                LogRecord& frame, std::string& why) {
  if (available < wanted) {
    why = "the line has fewer data bytes than its length says";
    return false;
  }
  for (std::size_t i = 0; i < wanted; ++i) {
    std::optional<uint32_t> byte = FieldNumber(fields[i], base, 255);
    // The width test refuses "0FF", which would pass the limit of 255; in base 10 three digits are
    // normal, so it applies to hex only.
    if (!byte || (base == 16 && fields[i].size() > 2)) {
      why = "bad data byte '" + std::string(fields[i].substr(0, 8)) + "'";
      return false;
    }
    frame.data[i] = static_cast<uint8_t>(*byte);
  }
  frame.length = static_cast<uint8_t>(wanted);
  return true;
}

// Expects a freshly reset record, because it leaves the data bytes as they are. Linux error frames
// carry 8 bytes, hence both lengths.
void MakeErrorFrame(LogRecord& frame) {
  // The file holds no error class: a bus error, as can-utils' asc2log reads it.
  frame.type = FrameType::kError;
  frame.id = 0x80;
  frame.dlc = 8;
  frame.length = 8;
}

}  // namespace

// `frame` is meaningful only after kFrame: with the other results it may be untouched, still
// holding an earlier frame, or only partly filled.
AscLineParser::Result AscLineParser::Parse(std::string_view line, LogRecord& frame,
                                           std::string& why) {
  std::string_view fields[kMaxFields];
  std::size_t count = SplitFields(line, fields, kMaxFields);
  if (count == 0) return Result::kSkipped;
  // The CR of a CRLF line end can stand alone after a trailing space or stick to the last word, as
  // in "2023\r"; both forms go, and the count is tested again because a line with nothing but a CR
  // is now empty.
  if (count > 0 && fields[count - 1] == "\r") --count;
  if (count > 0 && !fields[count - 1].empty() && fields[count - 1].back() == '\r') {
    fields[count - 1].remove_suffix(1);
  }
  if (count == 0) return Result::kSkipped;
  std::string_view first = fields[0];
  if (first.substr(0, 2) == "//") return Result::kSkipped;
  if (Is(first, "date")) {
    // A date line sets the time base only until a trigger block has brought a readable date of its
    // own; an unreadable date is passed over and leaves the base unchanged.
    if (std::optional<int64_t> start = ParseDate(fields + 1, count - 1); start && !dated_) {
      startNs_ = *start;
      lastNs_ = 0;
    }
    return Result::kSkipped;
  }
  if (Is(first, "base")) {
    if (count >= 2 && Is(fields[1], "dec")) base_ = 10;
    if (count >= 2 && Is(fields[1], "hex")) base_ = 16;
    // Any word other than "relative" after "timestamps" means absolute times. A base line without
    // this part leaves the time mode as it was.
    if (count >= 4 && Is(fields[2], "timestamps")) relative_ = Is(fields[3], "relative");
    return Result::kSkipped;
  }
  // These header and footer words have to be caught before the time stamp is parsed, or they would
  // be reported as bad lines.
  if (Is(first, "internal") || Is(first, "no") || Is(first, "end")) return Result::kSkipped;
  if (Is(first, "begin")) {
    // Each trigger block restarts the time base at its own date.
    if (count >= 3 && Is(fields[1], "triggerblock")) {
      if (std::optional<int64_t> start = ParseDate(fields + 2, count - 2)) {
        startNs_ = *start;
        dated_ = true;
      }
      // Also done when the block's date cannot be read; startNs_ then keeps its earlier value.
      lastNs_ = 0;
    }
    return Result::kSkipped;
  }
  std::optional<int64_t> offset = FieldDecimal(first, kNsPerSecond);
  if (!offset) {
    why = "not an ASC line";
    return Result::kBad;
  }
  // Relative times count from the previous event of any kind.
  int64_t sinceStart = relative_ ? AddTime(lastNs_, *offset) : *offset;
  // Stored before the line is judged any further, so that skipped events still move relative time
  // on: offsets 0.5 on a status line and 0.25 on the next frame put that frame at 0.75.
  lastNs_ = sinceStart;
  if (count < 3) return Result::kSkipped;
  frame = LogRecord();
  frame.nanos = AddTime(startNs_, sinceStart);
  // Both frame parsers get the fields from the third on: for CANFD that is the channel, for a
  // classic line the identifier, its channel having been read here.
  if (fields[1] == "CANFD") return ParseFd(fields + 2, count - 2, frame, why);
  std::optional<uint32_t> channel = FieldNumber(fields[1], 10, 0xFFFF);
  if (!channel) return Result::kSkipped;  // "CAN 1 Status:...", J1939, log events
  frame.channel = static_cast<uint16_t>(*channel);
  if (Is(fields[2], "errorframe")) {
    MakeErrorFrame(frame);
    return Result::kFrame;
  }
  if (count < 5 || (fields[3] != "Rx" && fields[3] != "Tx")) {
    return Result::kSkipped;  // statistics, TxRq echoes of frames logged again as Tx, events
  }
  return ParseClassic(fields + 2, count - 2, frame, why);
}

AscLineParser::Result AscLineParser::ParseClassic(std::string_view* fields, std::size_t count,
                                                  LogRecord& frame, std::string& why) const {
  // <id> <dir> d <dlc> <data...> | <id> <dir> r [<dlc>]
  if (!ParseId(fields[0], base_, frame, why)) return Result::kBad;
  frame.direction = fields[1] == "Tx" ? Direction::kTx : Direction::kRx;
  std::optional<uint32_t> parsed = std::nullopt;
  // Read before the frame type is known and not yet an error when absent, because a remote frame
  // may go without it while a data frame may not.
  if (count >= 4) parsed = FieldNumber(fields[3], base_, 15);
  bool haveDlc = parsed.has_value();
  uint32_t dlc = parsed.value_or(0);
  if (Is(fields[2], "r")) {
    frame.type = FrameType::kRemote;
    frame.dlc = static_cast<uint8_t>(dlc);         // 0 without one (before CANoe 8.5)
    frame.length = frame.dlc > 8 ? 8 : frame.dlc;  // the length it requests
    return Result::kFrame;
  }
  if (!Is(fields[2], "d")) {
    why = "expected d (data) or r (remote) after the direction";
    return Result::kBad;
  }
  if (!haveDlc) {
    why = "bad data length code (0 to F)";
    return Result::kBad;
  }
  frame.dlc = static_cast<uint8_t>(dlc);
  // Codes 9 to 15 still mean 8 bytes on a classic bus; frame.dlc keeps the raw code. A code was
  // found, so there are at least 4 fields and `count - 4` below cannot wrap around.
  std::size_t length = dlc > 8 ? 8 : dlc;
  if (!ParseBytes(fields + 4, count - 4, length, base_, frame, why)) return Result::kBad;
  return Result::kFrame;
}

AscLineParser::Result AscLineParser::ParseFd(std::string_view* fields, std::size_t count,
                                             LogRecord& frame, std::string& why) const {
  // <ch> <dir> <id> [<name>] <brs> <esi> <dlc> <len> <data...> <duration> <bits> <flags> ...
  if (count < 3) {
    why = "CANFD line too short";
    return Result::kBad;
  }
  std::optional<uint32_t> channel = FieldNumber(fields[0], 10, 0xFFFF);
  if (!channel || (fields[1] != "Rx" && fields[1] != "Tx" && fields[1] != "TxRq")) {
    why = "CANFD line: bad channel or direction";
    return Result::kBad;
  }
  if (fields[1] == "TxRq") return Result::kSkipped;
  frame.channel = static_cast<uint16_t>(*channel);
  frame.direction = fields[1] == "Tx" ? Direction::kTx : Direction::kRx;
  if (Is(fields[2], "errorframe")) {
    MakeErrorFrame(frame);
    return Result::kFrame;
  }
  if (!ParseId(fields[2], base_, frame, why)) return Result::kBad;
  std::size_t i = 3;
  // The field after the identifier should be BRS, 0 or 1; anything else is taken as the optional
  // name and stepped over.
  if (i < count && fields[i] != "0" && fields[i] != "1") ++i;  // a symbolic message name
  if (i + 4 > count) {
    why = "CANFD line too short";
    return Result::kBad;
  }
  std::optional<uint32_t> brs = FieldNumber(fields[i], 10, 1);
  std::optional<uint32_t> esi = FieldNumber(fields[i + 1], 10, 1);
  // The code is hex and the length decimal whatever the file's base says: "9 12" is code 9 with 12
  // bytes, "F 64" the longest frame.
  std::optional<uint32_t> dlc = FieldNumber(fields[i + 2], 16, 15);
  std::optional<uint32_t> length = FieldNumber(fields[i + 3], 10, 64);
  if (!brs || !esi || !dlc || !length) {
    why = "CANFD line: bad BRS, ESI, DLC or data length";
    return Result::kBad;
  }
  std::size_t dataAt = i + 4;
  // Duration, bit count and flags follow the data; the flags tell an FD frame (EDL, 0x1000) from
  // a classic one in an FD line, and a remote frame (0x10). Without them the line is FD.
  bool edl = true;
  bool remote = *length == 0 && *dlc != 0;
  // Duration and bit count sit between the data and the flags. For "1 Rx 1F334455x 1 0 9 12 ..."
  // the data start at field 7, so the flags are field 7 + 12 + 2 = 21. Readable flags also replace
  // the guess about a remote frame made above.
  if (dataAt + *length + 2 < count) {
    std::optional<uint32_t> flags = FieldNumber(fields[dataAt + *length + 2], 16, 0xFFFFFFFF);
    if (flags) {
      edl = (*flags & 0x1000) != 0;
      remote = (*flags & 0x10) != 0;
    }
  }
  frame.dlc = static_cast<uint8_t>(*dlc);
  if (!edl) {
    if (remote) {
      frame.type = FrameType::kRemote;
      frame.length = frame.dlc > 8 ? 8 : frame.dlc;
      return Result::kFrame;
    }
    if (*length > 8) {
      why = "a classic frame in a CANFD line holds at most 8 bytes";
      return Result::kBad;
    }
    // Codes above 8 count as 8 here too, so code C with length 8 is accepted and code 4 with
    // length 8 is not.
    if (*length != (frame.dlc > 8 ? 8u : frame.dlc)) {
      why = "CANFD line: data length " + std::to_string(*length) + " does not match DLC " +
            std::to_string(*dlc);
      return Result::kBad;
    }
    if (!ParseBytes(fields + dataAt, count - dataAt, *length, base_, frame, why)) {
      return Result::kBad;
    }
    return Result::kFrame;
  }
  if (remote) {
    why = "CAN FD has no remote frames";
    return Result::kBad;
  }
  // Above 8 the FD codes stand for fixed sizes, such as 9 for 12 bytes and 15 for 64, so a length
  // in between, such as 13, is refused.
  if (DlcToFdLength(frame.dlc) != *length) {
    why = "CANFD line: data length " + std::to_string(*length) + " does not match DLC " +
          std::to_string(*dlc);
    return Result::kBad;
  }
  frame.fd = true;
  frame.brs = *brs == 1;
  frame.esi = *esi == 1;
  if (!ParseBytes(fields + dataAt, count - dataAt, *length, base_, frame, why)) {
    return Result::kBad;
  }
  return Result::kFrame;
}

namespace {

// Writes the form that ParseDate reads, "Tue Nov 14 22:13:20.123 2023", with English names in any
// locale. The remainders on the weekday and month keep the table lookups from running past the
// end.
void AppendDate(std::string& out, int64_t ns) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CivilTime civil = UnixNsToLocal(ns);
  out += kDays[civil.weekday % 7];
  out += ' ';
  out += kMonths[(civil.month - 1) % 12];
  out += ' ';
  auto two = [&out](int value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
  };
  two(civil.day);
  out += ' ';
  two(civil.hour);
  out += ':';
  two(civil.minute);
  out += ':';
  two(civil.second);
  out += '.';
  int millis = static_cast<int>(civil.nanos / kNsPerMs);
  // The hundreds digit goes out by itself and two() adds the rest with its leading zero: 7 ms
  // becomes "007".
  out += static_cast<char>('0' + millis / 100);
  two(millis % 100);
  out += ' ';
  AppendDecimal(out, civil.year, 0);
}

}  // namespace

void AscFormatter::Begin(int64_t firstNs, std::string& out) {
  begun_ = true;
  // The date text holds only milliseconds, so the base is cut to match it. A first frame at
  // 20.1234567 s gives a date of 20.123 and a frame time of 0.000456.
  startNs_ = FloorTo(firstNs, kNsPerMs);
  out += "date ";
  AppendDate(out, startNs_);
  out += "\nbase hex  timestamps absolute\ninternal events logged\nBegin Triggerblock ";
  AppendDate(out, startNs_);
  out += "\n   0.000000 Start of measurement\n";
}

void AscFormatter::Frame(const LogRecord& frame, std::string& out) {
  if (!begun_) Begin(frame.nanos, out);
  std::size_t lineStart = out.size();
  // Cut to whole microseconds first, so the division is exact; the result has 6 decimals in 11
  // columns, as in "   0.002500".
  AppendFixed(out, FloorTo(SubTime(frame.nanos, startNs_), 1000) / 1000, 6, 11);
  out += ' ';
  unsigned channel = frame.channel;
  // The line has no place for the error class or data, so reading it back yields the general bus
  // error of MakeErrorFrame.
  if (frame.type == FrameType::kError) {
    AppendDecimal(out, channel, 0);
    out += "  ErrorFrame\n";
    return;
  }
  if (frame.fd) {
    out += "CANFD ";
    AppendDecimal(out, channel, 3);
    out += (frame.direction == Direction::kTx) ? " Tx   " : " Rx   ";
    std::size_t idStart = out.size();
    AppendHex(out, frame.id, 0);
    if (frame.extended) out += 'x';
    // Right-aligns the identifier in 9 columns, enough for 8 hex digits and the x; "123" gets 6
    // spaces in front.
    if (out.size() - idStart < 9) out.insert(idStart, 9 - (out.size() - idStart), ' ');
    out += frame.brs ? "  1 " : "  0 ";
    out += frame.esi ? "1 " : "0 ";
    // Derived from the length and not taken from frame.dlc, since ParseFd refuses a line whose
    // code and length disagree.
    AppendHex(out, LengthToDlc(frame.length), 0);
    out += ' ';
    AppendDecimal(out, frame.length, 2);
    out += ' ';
    AppendHexBytes(out, frame.data.data(), frame.length);
    if (frame.length != 0) out += ' ';
    // 0x1000 marks the frame as FD, and a bit rate switch makes it 0x3000. The two zeros written
    // next stand for duration and bit count, which keep the flags where ParseFd looks for them.
    uint32_t flags = 0x1000 | (frame.brs ? 0x2000 : 0) | (frame.esi ? 0x4000 : 0);
    out += "       0    0 ";
    std::size_t flagsStart = out.size();
    AppendHex(out, flags, 0);
    if (out.size() - flagsStart < 8) out.insert(flagsStart, 8 - (out.size() - flagsStart), ' ');
    out += "        0        0        0        0        0\n";
    return;
  }
  AppendDecimal(out, channel, 0);
  out += "  ";
  AppendHex(out, frame.id, 0);
  if (frame.extended) out += 'x';
  // Counted from this line's start, because `out` may already hold text: 11 columns of time and a
  // space, a one-digit channel and two spaces, 15 for the identifier and a space, 31 in all. Even
  // a five-digit channel with a 9-character identifier ends at column 28, so the direction stays a
  // separate field.
  PadTo(out, lineStart, 12 + 2 + 1 + 15 + 1);
  out += (frame.direction == Direction::kTx) ? "Tx   " : "Rx   ";
  if (frame.type == FrameType::kRemote) {
    out += "r ";
    AppendHex(out, ClassicDlc(frame), 0);
    out += '\n';
    return;
  }
  out += "d ";
  AppendHex(out, ClassicDlc(frame), 0);
  std::size_t length = frame.length > 8 ? 8 : frame.length;
  if (length != 0) out += ' ';
  AppendHexBytes(out, frame.data.data(), length);
  out += '\n';
}

void AscFormatter::End(std::string& out) {
  // With no frame written, the header is opened at time 0 first, so the end line still closes a
  // block that was begun.
  if (!begun_) Begin(0, out);
  out += "End TriggerBlock\n";
}

namespace {

// Keeps a reference to the sink, which must outlive the writer. The text buffer is cleared and
// reused for each record, and Finish has to come once, after the last Write, to close the trigger
// block.
class AscWriter : public LogWriter {
 public:
  explicit AscWriter(ByteSink& sink) : sink_(sink) {}

  void Write(const LogRecord& record) override {
    text_.clear();
    formatter_.Frame(record, text_);
    sink_.Write(text_);
  }

  void Finish() override {
    text_.clear();
    formatter_.End(text_);
    sink_.Write(text_);
  }

 private:
  ByteSink& sink_;
  AscFormatter formatter_;
  std::string text_;
};

std::unique_ptr<LogReader> ReadAsc(ByteSource& source) {
  return std::make_unique<LineLogReader<AscLineParser>>(source);
}
std::unique_ptr<LogWriter> WriteAsc(ByteSink& sink) {
  return std::make_unique<AscWriter>(sink);
}

// A file that starts with its "date" line, or has a "base hex|dec" line near its start.
bool SniffAsc(std::string_view head) {
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    std::string_view line =
        head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    std::string_view fields[3];
    std::size_t count = SplitFields(line, fields, 3);
    if (count >= 2 && Is(fields[0], "base") && (Is(fields[1], "hex") || Is(fields[1], "dec"))) {
      return true;
    }
    // "date" counts only on the very first line, being a common word elsewhere, while "base hex"
    // or "base dec" is distinctive enough to count on any line of `head`.
    if (start == 0 && count >= 2 && Is(fields[0], "date")) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

FormatInfo AscFormat() {
  FormatInfo info;
  info.name = "asc";
  info.extension = ".asc";
  info.text = true;
  info.holds =
      "Vector ASC: classic and CANFD lines, raw DLC, remote and error frames (no error class), "
      "Rx/Tx, "
      "1-based channels, microsecond times; read also: relative times, base dec, decimal commas, "
      "several trigger blocks";
  info.reader = ReadAsc;
  info.writer = WriteAsc;
  info.sniff = SniffAsc;
  return info;
}

}  // namespace qlcli::logs
