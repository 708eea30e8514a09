/*
 * Reads and writes PEAK's TRC text logs line by line. TrcLineParser takes its version, start time
 * and column layout from the ';' header lines as they pass, so these must come before the messages
 * they apply to; a message line then goes to ParseV1 with its fixed field order or to ParseV2,
 * which follows the column letters. TrcFormatter does the reverse: the first frame fixes the start
 * time and brings out the header, and frames are written as offsets from that start. TrcWriter
 * passes the text to the sink, and TrcFormat ties reader, writer and sniffer together.
 */
#include "trc.h"

#include <memory>

#include "line_log_reader.h"
#include "log_formats.h"
#include "text_fields.h"
#include "wall_clock.h"

namespace qlcli::logs {
namespace {

// Room for the 16 columns the parser keeps plus the 64 data bytes of the longest CAN FD frame.
constexpr std::size_t kMaxFields = 80;
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;
constexpr int64_t kOleEpochDays = 25569;  // 1970-01-01 counted from 1899-12-30

bool ParseId(std::string_view field, LogRecord& frame, std::string& why) {
  std::optional<uint32_t> id = FieldNumber(field, 16, 0x1FFFFFFF);
  // FieldNumber allows ten characters, so the 8-digit limit is checked here. Width and value both
  // count below: "00000123" is extended by its width, "0800" because it is above 0x7FF.
  if (!id || field.size() > 8) {
    why = "bad identifier '" + std::string(field.substr(0, 10)) + "'";
    return false;
  }
  // PEAK writes 4 digits for 11-bit identifiers and 8 for 29-bit ones.
  frame.extended = field.size() > 4 || *id > 0x7FF;
  frame.id = *id;
  return true;
}

// Takes exactly `wanted` bytes and ignores fields after them. Callers pass at most 64; `length` is
// set only once all the bytes are good.
bool ParseData(const std::string_view* fields, std::size_t available, std::size_t wanted,
               LogRecord& frame, std::string& why) {
  if (available < wanted) {
    why = "fewer data bytes than the length says";
    return false;
  }
  for (std::size_t i = 0; i < wanted; ++i) {
    std::optional<uint32_t> byte = FieldNumber(fields[i], 16, 255);
    if (!byte || fields[i].size() > 2) {
      why = "bad data byte '" + std::string(fields[i].substr(0, 8)) + "'";
      return false;
    }
    frame.data[i] = static_cast<uint8_t>(*byte);
  }
  frame.length = static_cast<uint8_t>(wanted);
  return true;
}

void ErrorFrame(LogRecord& frame) {
  frame.type = FrameType::kError;
  frame.id = 0x80;  // bus error: the line's own error codes have no counterpart
  frame.dlc = 8;
  frame.length = 8;
}

}  // namespace

// The layouts used when no $COLUMNS line has come: 2.0 has no bus column and gives a length in
// bytes (l), 2.1 has a bus and a DLC (L).
void TrcLineParser::DefaultColumns() {
  const char* layout = version_ == 20 ? "NOTIdlD" : "NOTBIdRLD";
  columnCount_ = 0;
  for (const char* c = layout; *c != '\0'; ++c) columns_[columnCount_++] = *c;
}

// Header lines change the parser's state and leave `frame` alone; blank lines do nothing. `why` is
// set only with kBad.
TrcLineParser::Result TrcLineParser::Parse(std::string_view line, LogRecord& frame,
                                           std::string& why) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  std::size_t lead = line.find_first_not_of(" \t");
  if (lead == std::string_view::npos) return Result::kSkipped;
  line.remove_prefix(lead);
  if (line[0] == ';') {
    std::size_t equals = line.find('=');
    std::string_view key = line.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? "" : line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == ";$FILEVERSION") {
      if (value == "1.0" || value == "1.1" || value == "1.2" || value == "1.3" || value == "2.0" ||
          value == "2.1") {
        // "2.1" becomes 21, so versions compare as numbers.
        version_ = (value[0] - '0') * 10 + (value[2] - '0');
        if (version_ >= 20 && columnCount_ == 0) DefaultColumns();
      } else {
        why = "TRC file version " + std::string(value.substr(0, 8)) + " is not known";
        return Result::kBad;
      }
    } else if (key == ";$STARTTIME") {
      // Local wall-clock days; PEAK keeps whole milliseconds.
      std::optional<int64_t> wall = FieldDecimal(value, kNsPerDay);
      if (wall && *wall >= 0 && *wall < 100000 * kNsPerDay) {
        // FieldDecimal keeps nine fraction digits, steps of 86.4 us for a day, so the value can
        // fall just short of the millisecond meant; adding half a millisecond before rounding down
        // repairs that. 45244.9258333333 reads as 79991.9999712 s into its day and becomes 79992
        // s, 22:13:12.
        int64_t unixWall = FloorTo(*wall + kNsPerMs / 2, kNsPerMs) - kOleEpochDays * kNsPerDay;
        // UnixNsToUtc only splits the count into date and time fields; LocalToUnixNs then applies
        // this machine's zone to them.
        startNs_ = LocalToUnixNs(UnixNsToUtc(unixWall)).value_or(unixWall);
      }
    } else if (key == ";$COLUMNS") {
      // A new column line replaces the former layout; letters beyond the array's 16 are dropped.
      columnCount_ = 0;
      for (char c : value) {
        if (c == ',' || c == ' ') continue;
        if (columnCount_ == sizeof columns_) break;
        columns_[columnCount_++] = c;
      }
    }
    return Result::kSkipped;
  }
  // Clears what an earlier line left, since the parsers below set only the fields their line has.
  frame = LogRecord();
  if (version_ >= 20) return ParseV2(line, frame, why);
  std::string_view fields[kMaxFields];
  std::size_t count = SplitFields(line, fields, kMaxFields);
  return ParseV1(fields, count, frame, why);
}

// Walks the fields with one index, because the bus (from 1.2) and the type (from 1.1) shift the
// rest. The first count check covers the fields up to the type; later ones are checked as they are
// reached.
TrcLineParser::Result TrcLineParser::ParseV1(std::string_view* fields, std::size_t count,
                                             LogRecord& frame, std::string& why) const {
  // N) offset [bus] [type] id [-] dlc data...|RTR
  std::size_t i = 0;
  if (count < 4 || fields[0].size() < 2 || fields[0].back() != ')') {
    why = "not a TRC message line";
    return Result::kBad;
  }
  std::optional<int64_t> offset = FieldDecimal(fields[1], kNsPerMs);
  if (!offset) {
    why = "bad time offset";
    return Result::kBad;
  }
  // Without a $STARTTIME line startNs_ is 0 and the stamp is the bare offset.
  frame.nanos = AddTime(startNs_, *offset);
  frame.channel = 1;
  i = 2;
  if (version_ >= 12) {
    std::optional<uint32_t> bus = FieldNumber(fields[i], 10, 0xFFFF);
    if (!bus) {
      why = "bad bus number";
      return Result::kBad;
    }
    frame.channel = static_cast<uint16_t>(*bus);
    ++i;
  }
  if (version_ >= 11) {
    std::string_view type = fields[i++];
    if (type == "Error") {
      ErrorFrame(frame);
      return Result::kFrame;
    }
    if (type != "Rx" && type != "Tx") return Result::kSkipped;  // Warng and other events
    frame.direction = type == "Tx" ? Direction::kTx : Direction::kRx;
  }
  if (i >= count) {
    why = "TRC line too short";
    return Result::kBad;
  }
  // Must come before ParseId, which would refuse this value as above 0x1FFFFFFF and make the line
  // bad.
  if (fields[i] == "FFFFFFFF") return Result::kSkipped;  // bus status
  if (!ParseId(fields[i++], frame, why)) return Result::kBad;
  if (i < count && fields[i] == "-") ++i;
  std::optional<uint32_t> dlc = i < count ? FieldNumber(fields[i], 10, 15) : std::nullopt;
  if (!dlc) {
    why = "bad data length code";
    return Result::kBad;
  }
  frame.dlc = static_cast<uint8_t>(*dlc);
  ++i;
  if (i < count && fields[i] == "RTR") {
    frame.type = FrameType::kRemote;
    frame.length = frame.dlc > 8 ? 8 : frame.dlc;
    return Result::kFrame;
  }
  // A DLC of 9 to 15 stays in frame.dlc as written, but a classic frame has at most 8 data bytes.
  if (!ParseData(fields + i, count - i, *dlc > 8 ? 8 : *dlc, frame, why)) return Result::kBad;
  return Result::kFrame;
}

TrcLineParser::Result TrcLineParser::ParseV2(std::string_view line, LogRecord& frame,
                                             std::string& why) const {
  // As many fields as columns; the data, the last column, take the rest of the line.
  std::string_view fields[kMaxFields];
  std::size_t count = SplitFields(line, fields, kMaxFields);
  // The type is looked up first because it decides how the other columns are read: an error line's
  // identifier is not parsed, and error or remote lines may end before the last column.
  std::size_t typeAt = columnCount_;
  for (std::size_t c = 0; c < columnCount_; ++c) {
    if (columns_[c] == 'T') typeAt = c;
  }
  std::string_view type = typeAt < count ? fields[typeAt] : std::string_view();
  bool fd = type == "FD" || type == "FB" || type == "FE" || type == "BI";
  if (type == "ER") {
    ErrorFrame(frame);
  } else if (type != "DT" && type != "RR" && !fd) {
    if (type == "ST" || type == "EC" || type == "EV" || type == "ET" || type == "SP") {
      return Result::kSkipped;  // status, error counters, events
    }
    why = "not a TRC message line";
    return Result::kBad;
  }
  frame.fd = fd;
  frame.brs = type == "FB" || type == "BI";
  frame.esi = type == "FE" || type == "BI";
  if (type == "RR") frame.type = FrameType::kRemote;
  frame.channel = 1;
  std::optional<uint32_t> dlc;
  std::optional<uint32_t> length;
  std::size_t dataAt = count;
  for (std::size_t c = 0; c < columnCount_; ++c) {
    if (columns_[c] == 'D') {
      dataAt = c;
      break;
    }
    if (c >= count) {
      if ((frame.type == FrameType::kError) || (frame.type == FrameType::kRemote)) break;
      why = "fewer fields than the columns";
      return Result::kBad;
    }
    std::string_view field = fields[c];
    switch (columns_[c]) {
      case 'O': {
        std::optional<int64_t> offset = FieldDecimal(field, kNsPerMs);
        if (!offset) {
          why = "bad time offset";
          return Result::kBad;
        }
        frame.nanos = AddTime(startNs_, *offset);
        break;
      }
      case 'B': {
        std::optional<uint32_t> bus = FieldNumber(field, 10, 0xFFFF);
        if (!bus && field != "-") {
          why = "bad bus number";
          return Result::kBad;
        }
        if (bus) frame.channel = static_cast<uint16_t>(*bus);
        break;
      }
      case 'I':
        if (frame.type == FrameType::kError) break;
        if (!ParseId(field, frame, why)) return Result::kBad;
        break;
      case 'd':
        frame.direction = field == "Tx" ? Direction::kTx : Direction::kRx;
        break;
      case 'L':
        // A field that is no number leaves `dlc` empty; the check after the loop deals with it.
        dlc = FieldNumber(field, 10, 15);
        break;
      case 'l':
        length = FieldNumber(field, 10, 64);
        break;
      default:
        break;  // number, reserved and columns of no use here
    }
  }
  if (frame.type == FrameType::kError) return Result::kFrame;
  if (!dlc && !length) {
    why = "bad data length";
    return Result::kBad;
  }
  if (!dlc) {
    // With only a byte count, the DLC is derived and turned back as a check: 12 bytes give DLC 9
    // and 12 again, while 13 has no CAN FD code and is refused.
    dlc = frame.fd ? LengthToDlc(static_cast<uint8_t>(*length)) : *length;
    if (*dlc > 15 || (frame.fd && DlcToFdLength(static_cast<uint8_t>(*dlc)) != *length) ||
        (!frame.fd && *length > 8)) {
      why = "data length " + std::to_string(*length) + " is no frame's length";
      return Result::kBad;
    }
  }
  frame.dlc = static_cast<uint8_t>(*dlc);
  if (frame.type == FrameType::kRemote) {
    frame.length = frame.dlc > 8 ? 8 : frame.dlc;  // the length it requests
    return Result::kFrame;
  }
  // DLC 12 means 24 bytes in a CAN FD frame but 8 in a classic one.
  std::size_t wanted = frame.fd ? DlcToFdLength(frame.dlc) : (frame.dlc > 8 ? 8 : frame.dlc);
  if (length && *length != wanted) {
    why = "data length and DLC disagree";
    return Result::kBad;
  }
  if (dataAt > count) dataAt = count;
  if (!ParseData(fields + dataAt, count - dataAt, wanted, frame, why)) return Result::kBad;
  return Result::kFrame;
}

// Writes the header and fixes the start that offsets count from. It is rounded down to a
// millisecond because Parse restores $STARTTIME to whole milliseconds; a finer start would shift
// the stamps read back.
void TrcFormatter::Begin(int64_t firstNs, std::string& out) {
  begun_ = true;
  startNs_ = FloorTo(firstNs, kNsPerMs);
  CivilTime civil = UnixNsToLocal(startNs_);
  // Reading the local fields as UTC gives a plain count of wall-clock time, which is what the day
  // number needs.
  int64_t wall = UtcToUnixNs(civil) + kOleEpochDays * kNsPerDay;
  int64_t days = FloorTo(wall, kNsPerDay) / kNsPerDay;
  // Ten fraction digits of a day: units of 8.64 us.
  int64_t fraction = ((wall - days * kNsPerDay) + 4320) / 8640;
  if (fraction >= 10000000000) {
    ++days;
    fraction -= 10000000000;
  }
  out += ";$FILEVERSION=2.1\r\n;$STARTTIME=";
  AppendDecimal(out, days, 0);
  out += '.';
  std::size_t at = out.size();
  AppendDecimal(out, fraction, 0);
  // AppendDecimal pads with spaces, so leading zeros are put in here: 5 must read 0000000005, or
  // the fraction would be another number.
  if (out.size() - at < 10) out.insert(at, 10 - (out.size() - at), '0');
  out += "\r\n;$COLUMNS=N,O,T,B,I,d,R,L,D\r\n;\r\n;   Start time: ";
  auto two = [&out](int value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
  };
  two(civil.day);
  out += '.';
  two(civil.month);
  out += '.';
  AppendDecimal(out, civil.year, 4);
  out += ' ';
  two(civil.hour);
  out += ':';
  two(civil.minute);
  out += ':';
  two(civil.second);
  out += '.';
  int millis = static_cast<int>(civil.nanos / kNsPerMs);
  out += static_cast<char>('0' + millis / 100);
  two(millis % 100);
  out +=
      ".0\r\n;   Generated by qlcan\r\n"
      ";-------------------------------------------------------------------------------\r\n"
      ";   Message   Time    Type ID     Rx/Tx\r\n"
      ";   Number    Offset  |  Bus  [hex]  |  Reserved\r\n"
      ";   |         [ms]    |  |    |      |  |  Data Length Code\r\n"
      ";   |         |       |  |    |      |  |  |    Data [hex] ...\r\n"
      ";   |         |       |  |    |      |  |  |    |\r\n"
      ";---+-- ------+------ +- +- --+----- +- +- +--- +- -- -- -- -- -- -- --\r\n";
}

void TrcFormatter::Frame(const LogRecord& frame, std::string& out) {
  if (!begun_) Begin(frame.nanos, out);
  AppendDecimal(out, static_cast<int64_t>(++number_), 7);
  out += ' ';
  // Whole microseconds written with 3 fraction digits are milliseconds: 1841300 gives 1841.300. A
  // frame stamped before the first one gets a negative offset, also rounded down.
  AppendFixed(out, FloorTo(SubTime(frame.nanos, startNs_), 1000) / 1000, 3, 13);
  const char* type = "DT";
  // Tested first, so an error record is ER whatever its CAN FD flags say.
  if (frame.type == FrameType::kError) {
    type = "ER";
  } else if (frame.fd) {
    type = frame.brs ? (frame.esi ? "BI" : "FB") : (frame.esi ? "FE" : "FD");
  } else if (frame.type == FrameType::kRemote) {
    type = "RR";
  }
  out += ' ';
  out += type;
  out += ' ';
  AppendDecimal(out, frame.channel, 2);
  out += ' ';
  std::size_t idStart = out.size();
  if (frame.type == FrameType::kError) {
    out += '-';
  } else {
    AppendHex(out, frame.id, frame.extended ? 8 : 4);
  }
  if (out.size() - idStart < 8) out.insert(idStart, 8 - (out.size() - idStart), ' ');
  out += (frame.direction == Direction::kTx) ? " Tx -  " : " Rx -  ";
  uint8_t dlc = frame.fd ? LengthToDlc(frame.length) : ClassicDlc(frame);
  if (frame.type == FrameType::kError) dlc = 0;
  std::size_t dlcStart = out.size();
  AppendDecimal(out, dlc, 0);
  std::size_t length = 0;
  if ((frame.type != FrameType::kError) && (frame.type != FrameType::kRemote)) {
    // The data run follows the DLC just written, not frame.length, so ParseV2 finds as many bytes
    // as it expects.
    length = frame.fd ? DlcToFdLength(dlc) : (dlc > 8 ? 8 : dlc);
  }
  if (length != 0) {
    // A one-digit DLC gets 4 spaces and a two-digit one 3, so the data start in the same column.
    out.append(5 - (out.size() - dlcStart), ' ');
    AppendHexBytes(out, frame.data.data(), length);
  }
  out += "\r\n";
}

namespace {

// Builds one frame's text at a time and passes it on. The sink is held by reference and must
// outlive the writer.
class TrcWriter : public LogWriter {
 public:
  explicit TrcWriter(ByteSink& sink) : sink_(sink) {}

  void Write(const LogRecord& record) override {
    text_.clear();
    formatter_.Frame(record, text_);
    sink_.Write(text_);
  }

  void Finish() override {
    // Once a frame is written the header is out already, and there is no trailer to add.
    if (formatter_.Begun()) return;
    text_.clear();
    formatter_.Begin(0, text_);  // a file without frames still has its header
    sink_.Write(text_);
  }

 private:
  ByteSink& sink_;
  TrcFormatter formatter_;
  std::string text_;
};

std::unique_ptr<LogReader> ReadTrc(ByteSource& source) {
  return std::make_unique<LineLogReader<TrcLineParser>>(source);
}
std::unique_ptr<LogWriter> WriteTrc(ByteSink& sink) {
  return std::make_unique<TrcWriter>(sink);
}

// TRC files start with comment lines: ";$FILEVERSION=..." or, in 1.0, a ";###..." banner.
bool SniffTrc(std::string_view head) {
  std::size_t start = head.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && head[start] == ';';
}

}  // namespace

FormatInfo TrcFormat() {
  FormatInfo info;
  info.name = "trc";
  info.extension = ".trc";
  info.text = true;
  info.holds =
      "PEAK TRC, versions 1.0 to 2.1 read, 2.1 written: classic (DT), remote (RR), CAN FD "
      "(FD, FB, FE, BI) and error frames (ER, no error class), raw DLC, Rx/Tx, 1-based buses, "
      "microsecond times";
  info.reader = ReadTrc;
  info.writer = WriteTrc;
  info.sniff = SniffTrc;
  return info;
}

}  // namespace qlcli::logs
