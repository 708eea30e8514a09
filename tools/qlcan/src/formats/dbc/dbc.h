// DBC files: the messages and signals of a CAN network, read from the text the usual CAN
// database editors write, and frames decoded into signal values or encoded from them.
//
// Pure code over text and bytes: the caller reads the file and hands its bytes over. Parsing
// allocates (once per file); decoding does not (the caller provides the output array).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlcli::dbc {

// Limits: a file beyond them is refused with a message, so that memory stays bounded.
inline constexpr std::size_t kMaxFileBytes = 32u << 20;
inline constexpr std::size_t kMaxMessages = 16384;
inline constexpr std::size_t kMaxSignalsPerMessage = 4096;
inline constexpr std::size_t kMaxLabelsPerSignal = 65536;
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxMessageBytes = 64;  // CAN FD; classic CAN carries 8
inline constexpr std::size_t kMaxMuxRanges = 1024;   // per signal
inline constexpr std::size_t kMaxWarningsKept = 10;  // per file; the rest are counted

// How the file's text was written: read as UTF-8 when the whole file is valid UTF-8, else as
// Windows-1252 (what the usual editors write). Every name and text is kept in UTF-8.
enum class TextEncoding : uint8_t { kUtf8, kWindows1252 };

enum class ByteOrder : uint8_t {
  kLittleEndian,  // @1 (Intel): the start bit is the least significant bit
  kBigEndian,     // @0 (Motorola): the start bit is the most significant bit
};

enum class ValueType : uint8_t {
  kInteger,
  kFloat,   // IEEE single, 32 bits
  kDouble,  // IEEE double, 64 bits
};

struct ValueLabel {
  int64_t raw = 0;  // an unsigned raw value of 64 bits is kept as its bit pattern
  std::string label;
};

// Raw multiplexer values [low, high] that select a signal.
struct MuxRange {
  uint64_t low = 0;
  uint64_t high = 0;
};

struct Signal {
  std::string name;
  uint16_t startBit = 0;  // in the file's numbering: 8 x byte + bit, bit 0 the byte's lsb
  uint16_t length = 0;    // 1 to 64
  ByteOrder order = ByteOrder::kLittleEndian;
  bool isSigned = false;
  ValueType type = ValueType::kInteger;
  double factor = 1;
  double offset = 0;
  double minimum = 0;  // physical; no range when maximum <= minimum
  double maximum = 0;
  std::string unit;
  std::vector<std::string> receivers;
  std::vector<ValueLabel> labels;  // sorted by raw value
  std::string comment;
  std::optional<double> startValue;  // raw, from GenSigStartValue (its default included)

  // Multiplexing: a multiplexer's raw value selects the signals that name it. A multiplexed
  // signal is present only when its multiplexer is present and has one of `muxValues`.
  bool isMultiplexer = false;
  int multiplexer = -1;  // index in the message's signals, or -1: always present
  std::vector<MuxRange> muxValues;
  bool listedMux = false;           // muxValues came from SG_MUL_VAL_ (written back the same way)
  std::optional<uint64_t> muxMark;  // the N of the file's mN, written back as it was

  // The signal's bits as a message read as one big-endian bit string (position 0 being bit 7
  // of byte 0) for big-endian signals, in the file's numbering for little-endian ones: derived
  // when the file is read.
  uint16_t firstByte = 0;  // the lowest byte holding a bit of the signal
  uint16_t lastByte = 0;   // the highest one: a frame shorter than lastByte + 1 lacks the signal
  uint16_t shift = 0;      // of the bits in bytes firstByte..lastByte read as one number
  uint8_t wordShift = 0;   // the same within the first 8 bytes read as one number
  uint64_t mask = 0;       // length bits set
  // Labels of a compact range of raw values, indexed by raw - labelBase: -1 for none. Empty when
  // the raw values spread too far; `labels` is searched then.
  int64_t labelBase = 0;
  std::vector<int32_t> labelIndex;
};

struct Message {
  uint32_t id = 0;  // without the extended flag
  bool extended = false;
  std::string name;
  uint16_t length = 0;                // bytes, up to 64 (over 8: CAN FD, decoded but not sent)
  std::string sender;                 // "Vector__XXX" or empty when none is named
  std::optional<double> cycleTimeMs;  // GenMsgCycleTime (its default included)
  std::string comment;
  std::vector<Signal> signals;        // in the file's order
  std::vector<uint16_t> decodeOrder;  // signal indices, every multiplexer before its signals
  std::string file;                   // the file it was read from
  bool multiplexed = false;           // a signal of it has a multiplexer
  uint16_t usedBytes = 0;             // the bytes its signals reach into
};

// A named table of labels (VAL_TABLE_), kept for writing the file back.
struct ValueTable {
  std::string name;
  std::vector<ValueLabel> labels;  // in the file's order
};

struct Database {
  TextEncoding encoding = TextEncoding::kUtf8;  // of the (first) file read
  std::string version;
  std::vector<std::string> nodes;
  std::vector<ValueTable> valueTables;
  std::vector<Message> messages;  // sorted by (extended, id)
  std::vector<std::string> files;
};

// Where and why a file could not be read.
struct ParseError {
  std::string file;
  std::size_t line = 0;  // 1-based; 0 when the file as a whole is refused (too large)
  std::string what;      // "expected ..., found ..." or the limit exceeded
  // "FILE line N: WHAT", bytes that are no printable UTF-8 shown as \xNN.
  std::string Text() const;
};

struct ParseResult {
  std::optional<Database> database;  // nothing on failure
  ParseError error;
  // What a tolerant reading skipped ("...; the signal skipped") or took as it was (a statement
  // without its ';'): the first kMaxWarningsKept, and how many there were in all.
  std::vector<ParseError> warnings;
  std::size_t warningCount = 0;
  // The warnings as the lines to show: one per kept warning, then "FILE: N more warnings".
  std::vector<std::string> WarningLines() const;
};

// Reads the text of one DBC file; `fileName` names it in errors and in Message::file.
// Tolerant (the default): a statement that cannot be read is skipped with a warning and the
// rest of the file is read; a statement without its ';' ends at the next line that begins a
// statement; a message whose identifier is no CAN identifier, a signal that does not fit in its
// message and multiplexing that cannot be resolved are skipped with a warning. `strict`: the
// first of these refuses the file. Limits (kMax...) refuse the file either way.
ParseResult ParseDbc(std::string_view text, std::string_view fileName, bool strict = false);

// Text read as Windows-1252, in UTF-8.
std::string Windows1252ToUtf8(std::string_view text);

// Adds the messages of `from` to `into`. Two messages with one identifier, or with one name,
// are a clash: nothing is added and the error names both files and both messages.
std::optional<std::string> Merge(Database& into, Database&& from);

// The message of a frame, or nullptr.
const Message* FindMessage(const Database& database, uint32_t id, bool extended);
// By name (as given to `qlcan send`), or nullptr.
const Message* FindMessageByName(const Database& database, std::string_view name);

struct DecodedSignal {
  const Signal* signal = nullptr;      // name, unit
  uint64_t bits = 0;                   // the signal's bits, right-aligned
  double raw = 0;                      // the raw value: two's complement or IEEE value applied
  double physical = 0;                 // raw x factor + offset
  const std::string* label = nullptr;  // the value-table label of the raw value, or nullptr
};

// Decodes a frame of `message` into `out` and returns how many signals were decoded, in the
// file's order; `out` needs room for message.signals.size() entries (as scratch space), with
// less (`capacity`) nothing is decoded and 0 returned.
// Signals beyond a short frame's data, and multiplexed signals their multiplexer does not
// select, are left out. Allocates nothing.
std::size_t Decode(const Message& message, const uint8_t* data, std::size_t length,
                   DecodedSignal* out, std::size_t capacity);

// One value to encode: a number (physical) or a value-table label.
struct SignalValue {
  std::string name;
  std::optional<double> number;
  std::string label;  // used when number is empty
  // The number's magnitude when it was written as a whole number: raw values of 64-bit signals
  // beyond a double's 53 bits of precision are then encoded exactly.
  std::optional<uint64_t> whole;
  bool negative = false;
};

// "NAME=VALUE", VALUE a decimal number, 0x-prefixed hex, or else a label; nothing when the text
// has no '=' or no name.
std::optional<SignalValue> ParseSignalValue(std::string_view text);

struct EncodeResult {
  std::vector<uint8_t> data;  // message.length bytes; empty on failure
  std::string error;          // empty on success
};

// Encodes physical values (rounded to the raw step) or labels into the message's bytes.
// Refused: unknown signals, values given twice, a value outside [min|max] (when max > min) or
// outside what the signal's bits hold, and in a multiplexed message a signal its multiplexer's
// value does not select. Signals not given take their start value, else raw 0.
EncodeResult Encode(const Message& message, const std::vector<SignalValue>& values);

// A physical value as text: at most 15 significant digits, so that 0.1 x 3 shows as 0.3.
std::string FormatValue(double value);

// The physical value of an integer signal exactly, when a double cannot hold it (more than 53
// bits, a whole factor and offset) and 64 bits can: its sign and magnitude.
struct WholeValue {
  bool negative = false;
  uint64_t magnitude = 0;
};
std::optional<WholeValue> ExactValue(const DecodedSignal& decoded);
// The decoded value as text: exact when ExactValue has it, else FormatValue(physical).
std::string ValueText(const DecodedSignal& decoded);

// ---- writing ----------------------------------------------------------------------------

struct WrittenDbc {
  std::string bytes;
  TextEncoding encoding = TextEncoding::kUtf8;
};

// The database as DBC text: messages and signals with their multiplexing, value
// descriptions, value tables, comments, cycle times, start values and float types. In
// Windows-1252 when the database was read so and every character fits, else in UTF-8.
WrittenDbc WriteDbc(const Database& database);

// UTF-8 text in Windows-1252, or nothing when a character has no place in it.
std::optional<std::string> Utf8ToWindows1252(std::string_view text);

// ---- editing (the monitor's signal editor) --------------------------------------------------

// What the editor sets of a signal; the rest (labels, receivers, comment, multiplexing) stays.
struct SignalDefinition {
  std::string name;
  uint16_t startBit = 0;  // in the file's numbering, as Signal::startBit
  uint16_t length = 1;
  ByteOrder order = ByteOrder::kLittleEndian;
  bool isSigned = false;
  double factor = 1;
  double offset = 0;
  double minimum = 0;
  double maximum = 0;
  std::string unit;  // UTF-8
};

// Adds a message (no signals yet) for a frame the files do not describe; an error when the
// identifier or the name is taken, the name is no DBC name, or the length is above 64.
std::optional<std::string> AddMessage(Database& database, uint32_t id, bool extended,
                                      const std::string& name, uint16_t length);

// Adds the signal to the message (`replacing` empty) or changes the signal named `replacing`.
// An error, with the database unchanged, when the message or that signal is missing, the name
// is no DBC name or another signal's, the bits do not fit in the message, a number is not
// finite or the factor is 0, or the unit holds a '"' or a line end. Pointers to the message's
// signals (DecodedSignal::signal) are invalid afterwards.
std::optional<std::string> SetSignal(Database& database, uint32_t id, bool extended,
                                     std::string_view replacing,
                                     const SignalDefinition& definition);
// The same rounding as a number (for JSON writers).
double RoundValue(double value);

// " :: MESSAGE(SIGNAL: VALUE UNIT, ...)", the label in place of the number where the raw
// value has one.
std::string Annotation(const Message& message, const DecodedSignal* decoded, std::size_t count);
// The same appended to `out`, and a value's text (ValueText) appended: no allocation once `out`
// has grown.
void AppendAnnotation(std::string& out, const Message& message, const DecodedSignal* decoded,
                      std::size_t count);
void AppendValueText(std::string& out, const DecodedSignal& decoded);
// The same written at `out`, which has room for kMaxValueText bytes; returns the length.
inline constexpr std::size_t kMaxValueText = 48;
std::size_t WriteValueText(char* out, const DecodedSignal& decoded);

}  // namespace qlcli::dbc
