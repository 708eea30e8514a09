// The DBC writer, and the changes the monitor's signal editor makes to a loaded database.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>

#include "dbc.h"
#include "dbc_layout.h"
#include "escape_text.h"

namespace qlcli::dbc {
namespace {

// Bit 31 marks a 29-bit identifier in a DBC file. CAN identifiers stop at bit 28, so the mark
// cannot collide with one.
constexpr uint32_t kExtendedBit = 0x80000000u;

// Text appended in parts: chained operator+ trips GCC 12's -O3 restrict check.
void Put(std::string& out, std::initializer_list<std::string_view> parts) {
  // The parts are views, so temporaries such as std::to_string(...) may be passed: they live until
  // the full expression that calls Put ends, and append copies their bytes by then.
  for (std::string_view part : parts) out.append(part);
}

std::string Text(std::initializer_list<std::string_view> parts) {
  std::string out;
  Put(out, parts);
  return out;
}

// The shortest text that reads back as the same double.
std::string Number(double value) {
  if (value == 0) value = 0;  // no "-0"
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room and its error is ignored.
  char text[40];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  (void)error;
  return std::string(text, end);
}

// Puts a backslash before each quote and backslash, so a"b becomes "a\"b". Other bytes, line ends
// included, pass through unchanged.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += '"';
  return out;
}

// The identifier as BO_, CM_, BA_, VAL_ and the other sections write it. Extended 0x123 gives
// 0x80000123, written 2147483939, while standard 0x123 gives 291; all sections must use this form
// to refer to the same message.
uint32_t RawId(const Message& message) {
  return message.id | (message.extended ? kExtendedBit : 0);
}

// A label's raw value as the file writes it: an unsigned 64-bit value by its digits.
std::string LabelRaw(const Signal& signal, int64_t raw) {
  // Raw values are stored as int64_t, so the upper half of the unsigned 64-bit range is held as
  // negatives: -1 on an unsigned signal is written 18446744073709551615.
  if (!signal.isSigned && raw < 0) return std::to_string(static_cast<uint64_t>(raw));
  return std::to_string(raw);
}

// Every label brings its own leading space, so the result follows a signal name directly, and an
// empty list adds nothing.
std::string Labels(const Signal& signal, const std::vector<ValueLabel>& labels) {
  std::string out;
  for (const ValueLabel& label : labels)
    Put(out, {" ", LabelRaw(signal, label.raw), " ", Quote(label.label)});
  return out;
}

// Whether mN (and M) say all of the signal's multiplexing: one value of the message's one
// multiplexer that is multiplexed by none.
bool PlainlyMultiplexed(const Message& message, const Signal& signal) {
  if (signal.multiplexer < 0) return true;
  const Signal& mux = message.signals[static_cast<std::size_t>(signal.multiplexer)];
  // An mN mark can name a single value. The range 3-3 passes here; 3-5, a second range, or a
  // multiplexer that is itself multiplexed does not.
  if (mux.multiplexer >= 0 || signal.muxValues.size() != 1 ||
      signal.muxValues[0].low != signal.muxValues[0].high) {
    return false;
  }
  for (const Signal& other : message.signals) {
    // The mark mN does not say which multiplexer it belongs to, so a second unmultiplexed
    // multiplexer in the message makes it ambiguous. Addresses are compared because mux is an
    // element of this same vector.
    if (&other != &mux && other.isMultiplexer && other.multiplexer < 0) return false;
  }
  return true;
}

// Tests plain ASCII ranges, so the result does not depend on the locale. The empty test must come
// first, since name[0] is read after it.
bool IsDbcName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || (name[0] >= '0' && name[0] <= '9')) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// Decodes one UTF-8 sequence at a time and maps its code point to one byte. A malformed sequence
// or a character with no Windows-1252 byte fails the whole text, so nothing is replaced or dropped
// silently.
std::optional<std::string> Utf8ToWindows1252(std::string_view text) {
  // Entry i is the code point of byte 0x80 + i. For example, 0x2019 stands at index 18 and so
  // becomes byte 0x92.
  static constexpr uint16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) return std::nullopt;
    uint32_t code = static_cast<unsigned char>(text[i]);
    if (length > 1) {
      // Strips the length bits from the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4
      // bytes. E2 82 AC starts as 2, then takes six bits from each following byte: 0x82, then
      // 0x20AC.
      code &= 0x7Fu >> length;
      for (std::size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      }
    }
    i += length;
    // These code points equal their Windows-1252 bytes. 0x80 to 0x9F must go through the table
    // instead, where 0x81 finds itself but 0x80 finds nothing and fails the conversion.
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) {
      out.push_back(static_cast<char>(code));
      continue;
    }
    const uint16_t* found = std::find(std::begin(kHigh), std::end(kHigh), code);
    if (found == std::end(kHigh)) return std::nullopt;
    out.push_back(static_cast<char>(0x80 + (found - std::begin(kHigh))));
  }
  return out;
}

// Builds the whole file as UTF-8 text and picks the encoding at the end. The messages are walked
// once per section, because the format groups comments, attributes, labels and value types after
// all the BO_ blocks, and those entries refer back by raw identifier and signal name.
WrittenDbc WriteDbc(const Database& database) {
  std::string out;
  Put(out, {"VERSION ", Quote(database.version), "\n\n\n"});
  out += "NS_ :\n";
  // This list is the same for every database, whichever of the sections follow.
  for (const char* keyword : {"NS_DESC_",     "CM_",
                              "BA_DEF_",      "BA_",
                              "VAL_",         "CAT_DEF_",
                              "CAT_",         "FILTER",
                              "BA_DEF_DEF_",  "EV_DATA_",
                              "ENVVAR_DATA_", "SGTYPE_",
                              "SGTYPE_VAL_",  "BA_DEF_SGTYPE_",
                              "BA_SGTYPE_",   "SIG_TYPE_REF_",
                              "VAL_TABLE_",   "SIG_GROUP_",
                              "SIG_VALTYPE_", "SIGTYPE_VALTYPE_",
                              "BO_TX_BU_",    "BA_DEF_REL_",
                              "BA_REL_",      "BA_DEF_DEF_REL_",
                              "BU_SG_REL_",   "BU_EV_REL_",
                              "BU_BO_REL_",   "SG_MUL_VAL_"}) {
    out += "\t";
    out += keyword;
    out += "\n";
  }
  out += "\nBS_:\n\nBU_:";
  for (const std::string& node : database.nodes) out += " " + node;
  out += "\n\n";
  for (const ValueTable& table : database.valueTables) {
    std::string labels;
    for (const ValueLabel& label : table.labels) {
      // A value table belongs to no signal, so there is no signedness to consult and the raw value
      // is written as signed, unlike in LabelRaw.
      Put(labels, {" ", std::to_string(label.raw), " ", Quote(label.label)});
    }
    Put(out, {"VAL_TABLE_ ", table.name, labels, " ;\n"});
  }
  if (!database.valueTables.empty()) out += "\n";

  // Both flags are gathered while the messages are written, and decide below whether the attribute
  // definitions are needed at all.
  bool cycles = false;
  bool starts = false;
  for (const Message& message : database.messages) {
    Put(out, {"\nBO_ ", std::to_string(RawId(message)), " ", message.name, ": ",
              std::to_string(message.length), " ",
              message.sender.empty() ? std::string_view("Vector__XXX") : message.sender, "\n"});
    for (const Signal& signal : message.signals) {
      std::string mux;
      // The mark the signal carries wins over the low end of its first range. muxValues must not
      // be empty for a multiplexed signal even when muxMark is set, because the argument of
      // value_or is evaluated either way.
      if (signal.multiplexer >= 0)
        Put(mux, {" m", std::to_string(signal.muxMark.value_or(signal.muxValues.front().low))});
      // A signal that is both multiplexed and a multiplexer gets one joined mark, such as m3M; a
      // plain multiplexer gets M alone.
      if (signal.isMultiplexer) mux += signal.multiplexer >= 0 ? "M" : " M";
      std::string receivers;
      for (const std::string& receiver : signal.receivers) {
        Put(receivers, {receivers.empty() ? "" : ",", receiver});
      }
      // Gives a line such as: SG_ Speed : 8|16@1+ (0.1,0) [0|6553.5] "km/h" Vector__XXX. After the
      // @, 1 is little-endian and 0 big-endian; + is unsigned and - signed. The mux text already
      // holds its leading space.
      Put(out, {" SG_ ",
                signal.name,
                mux,
                " : ",
                std::to_string(signal.startBit),
                "|",
                std::to_string(signal.length),
                "@",
                signal.order == ByteOrder::kLittleEndian ? "1" : "0",
                signal.isSigned ? "-" : "+",
                " (",
                Number(signal.factor),
                ",",
                Number(signal.offset),
                ") [",
                Number(signal.minimum),
                "|",
                Number(signal.maximum),
                "] ",
                Quote(signal.unit),
                " ",
                receivers.empty() ? std::string_view("Vector__XXX") : receivers,
                "\n"});
      starts = starts || signal.startValue.has_value();
    }
    cycles = cycles || message.cycleTimeMs.has_value();
  }
  out += "\n\n";
  for (const Message& message : database.messages) {
    if (!message.comment.empty()) {
      Put(out, {"CM_ BO_ ", std::to_string(RawId(message)), " ", Quote(message.comment), ";\n"});
    }
    for (const Signal& signal : message.signals) {
      if (signal.comment.empty()) continue;
      Put(out, {"CM_ SG_ ", std::to_string(RawId(message)), " ", signal.name, " ",
                Quote(signal.comment), ";\n"});
    }
  }
  // An attribute is defined and given its default before the BA_ lines below assign it to messages
  // and signals.
  if (cycles) out += "BA_DEF_ BO_  \"GenMsgCycleTime\" INT 0 65535;\n";
  if (starts) out += "BA_DEF_ SG_  \"GenSigStartValue\" FLOAT -1e+100 1e+100;\n";
  if (cycles) out += "BA_DEF_DEF_  \"GenMsgCycleTime\" 0;\n";
  if (starts) out += "BA_DEF_DEF_  \"GenSigStartValue\" 0;\n";
  for (const Message& message : database.messages) {
    if (message.cycleTimeMs) {
      Put(out, {"BA_ \"GenMsgCycleTime\" BO_ ", std::to_string(RawId(message)), " ",
                Number(*message.cycleTimeMs), ";\n"});
    }
    for (const Signal& signal : message.signals) {
      // Tests whether a value is present, not whether it is nonzero, so a start value of 0 is
      // still written.
      if (!signal.startValue) continue;
      Put(out, {"BA_ \"GenSigStartValue\" SG_ ", std::to_string(RawId(message)), " ", signal.name,
                " ", Number(*signal.startValue), ";\n"});
    }
  }
  for (const Message& message : database.messages) {
    for (const Signal& signal : message.signals) {
      if (signal.labels.empty()) continue;
      Put(out, {"VAL_ ", std::to_string(RawId(message)), " ", signal.name,
                Labels(signal, signal.labels), " ;\n"});
    }
  }
  for (const Message& message : database.messages) {
    for (const Signal& signal : message.signals) {
      // Integer is what a signal is without a SIG_VALTYPE_ line, so none is written for it.
      if (signal.type == ValueType::kInteger) continue;
      Put(out, {"SIG_VALTYPE_ ", std::to_string(RawId(message)), " ", signal.name, " : ",
                signal.type == ValueType::kFloat ? "1" : "2", ";\n"});
    }
  }
  for (const Message& message : database.messages) {
    for (const Signal& signal : message.signals) {
      // SG_MUL_VAL_ is written when the signal is marked listedMux or when mN cannot say
      // everything. With no mark of its own, a signal for values 2 to 4 of Mode gets m2 on its SG_
      // line and "Mode 2-4" here.
      if (signal.multiplexer < 0 || (!signal.listedMux && PlainlyMultiplexed(message, signal))) {
        continue;
      }
      std::string ranges;
      for (const MuxRange& range : signal.muxValues) {
        Put(ranges, {ranges.empty() ? " " : ", ", std::to_string(range.low), "-",
                     std::to_string(range.high)});
      }
      Put(out, {"SG_MUL_VAL_ ", std::to_string(RawId(message)), " ", signal.name, " ",
                message.signals[static_cast<std::size_t>(signal.multiplexer)].name, ranges, ";\n"});
    }
  }

  WrittenDbc written;
  if (database.encoding == TextEncoding::kWindows1252) {
    // Unless the Windows-1252 bytes happen to be valid UTF-8 (as "Å¼" is "ż"): read back, they
    // would be taken for UTF-8, so such text is written in UTF-8.
    std::optional<std::string> legacy = Utf8ToWindows1252(out);
    // The comparison with out lets plain ASCII through: it is valid UTF-8 too, but its bytes are
    // the same in both encodings, so reading it back cannot go wrong.
    if (legacy && !(IsValidUtf8(*legacy) && *legacy != out)) {
      written.bytes = std::move(*legacy);
      written.encoding = TextEncoding::kWindows1252;
      return written;
    }
  }
  // Reached when the database is not Windows-1252, or when its text does not fit that encoding or
  // would be misread. written.encoding then keeps its default.
  written.bytes = std::move(out);
  return written;
}

// Returns nothing on success and the reason on refusal. All checks come before the insertion, so a
// refused message leaves the database as it was.
std::optional<std::string> AddMessage(Database& database, uint32_t id, bool extended,
                                      const std::string& name, uint16_t length) {
  // 0x800 is refused as a standard identifier but accepted as an extended one.
  if (id > (extended ? 0x1FFFFFFFu : 0x7FFu)) {
    char hex[16];
    auto [end, error] = std::to_chars(hex, hex + sizeof hex, id, 16);
    (void)error;
    return Text({"identifier 0x", std::string(hex, end), " is beyond ",
                 extended ? "29 bits" : "0x7FF (a standard identifier)"});
  }
  if (!IsDbcName(name)) {
    return Text(
        {"'", EscapeText(name), "' is no DBC name (letters, digits and _, not first a digit)"});
  }
  if (length > kMaxMessageBytes) return "a message holds at most 64 bytes";
  if (FindMessage(database, id, extended) != nullptr) {
    return Text({"the identifier is message ", FindMessage(database, id, extended)->name, "'s"});
  }
  if (FindMessageByName(database, name) != nullptr) return Text({"a message is named ", name});
  if (database.messages.size() >= kMaxMessages) {
    return Text({"more than ", std::to_string(kMaxMessages), " messages"});
  }
  Message message;
  message.id = id;
  message.extended = extended;
  message.name = name;
  message.length = length;
  message.sender = "Vector__XXX";  // the editors' "no node"
  message.file = database.files.empty() ? std::string() : database.files.front();
  // The search needs messages sorted by (extended, id), and inserting at its result keeps them so.
  // Standard messages come first, so extended 0x5 lands after standard 0x7FF. The insertion can
  // move other messages, so pointers and references to them do not survive it.
  auto at = std::lower_bound(database.messages.begin(), database.messages.end(), message,
                             [](const Message& a, const Message& b) {
                               return std::pair(a.extended, a.id) < std::pair(b.extended, b.id);
                             });
  database.messages.insert(at, std::move(message));
  return std::nullopt;
}

// Adds a signal when replacing is empty, otherwise redefines the one of that name. The work is
// done on a copy that is stored once every check has passed, so an error leaves the message
// unchanged.
std::optional<std::string> SetSignal(Database& database, uint32_t id, bool extended,
                                     std::string_view replacing,
                                     const SignalDefinition& definition) {
  const Message* found = FindMessage(database, id, extended);
  if (found == nullptr) return std::string("no message has that identifier");
  // FindMessage returns a const pointer into database.messages; its distance from the start gives
  // the index through which the message can be changed.
  Message& message = database.messages[static_cast<std::size_t>(found - database.messages.data())];
  // An index equal to the signal count means a new signal; the checks and the final store rely on
  // this.
  std::size_t index = message.signals.size();
  if (!replacing.empty()) {
    for (std::size_t s = 0; s < message.signals.size(); ++s) {
      if (message.signals[s].name == replacing) index = s;
    }
    if (index == message.signals.size()) {
      return Text({"message ", message.name, " has no signal ", EscapeText(replacing)});
    }
  } else if (message.signals.size() >= kMaxSignalsPerMessage) {
    // The limit applies to additions alone, since a replacement does not change the count.
    return Text({"more than ", std::to_string(kMaxSignalsPerMessage), " signals in message ",
                 message.name});
  }
  if (!IsDbcName(definition.name)) {
    return Text({"'", EscapeText(definition.name),
                 "' is no DBC name (letters, digits and _, not first a digit)"});
  }
  for (std::size_t s = 0; s < message.signals.size(); ++s) {
    // The signal being replaced is skipped, so it may keep its own name. For a new signal index
    // matches no element, and all names are compared.
    if (s != index && message.signals[s].name == definition.name) {
      return Text({"message ", message.name, " has a signal ", definition.name, " already"});
    }
  }
  if (definition.length < 1 || definition.length > 64)
    return std::string("a signal has 1 to 64 bits");
  for (double number :
       {definition.factor, definition.offset, definition.minimum, definition.maximum}) {
    if (!std::isfinite(number))
      return std::string("factor, offset, minimum and maximum are numbers");
  }
  // With a factor of 0 every raw value would scale to the offset, and no raw value could be worked
  // out from a physical one.
  if (definition.factor == 0) return std::string("the factor is 0");
  if (definition.unit.find_first_of("\"\r\n") != std::string::npos ||
      !IsValidUtf8(definition.unit)) {
    return std::string("the unit holds a '\"', a line end or bytes that are no UTF-8");
  }
  // Starting from the old signal keeps what the definition does not carry, such as its comment,
  // labels, start value and multiplexing.
  Signal signal = index < message.signals.size() ? message.signals[index] : Signal();
  if (signal.receivers.empty()) signal.receivers = {"Vector__XXX"};
  signal.name = definition.name;
  signal.startBit = definition.startBit;
  signal.length = definition.length;
  signal.order = definition.order;
  signal.isSigned = definition.isSigned;
  signal.factor = definition.factor;
  signal.offset = definition.offset;
  signal.minimum = definition.minimum;
  signal.maximum = definition.maximum;
  signal.unit = definition.unit;
  // A float keeps its type only at its own width.
  if ((signal.type == ValueType::kFloat && signal.length != 32) ||
      (signal.type == ValueType::kDouble && signal.length != 64)) {
    // For example, a float cut from 32 to 16 bits becomes an integer, and WriteDbc then writes no
    // SIG_VALTYPE_ line for it.
    signal.type = ValueType::kInteger;
  }
  // Must run on the finished layout and before the store below, so that a signal it refuses does
  // not reach the message.
  if (std::optional<std::string> error = PlaceSignal(message, signal)) return error;
  IndexLabels(signal);
  if (index < message.signals.size()) {
    message.signals[index] = std::move(signal);
  } else {
    message.signals.push_back(std::move(signal));
  }
  OrderSignals(message);  // the multiplexing is unchanged, so it still resolves
  Summarise(message);
  return std::nullopt;
}

}  // namespace qlcli::dbc
