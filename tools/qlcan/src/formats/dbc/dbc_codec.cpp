// The bit extraction behind decoding and encoding, and the derived layout it works from.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "dbc.h"
#include "dbc_layout.h"

namespace qlcli::dbc {
namespace {

// A 64-bit signal that starts inside a byte reaches into nine bytes, 72 bits, so the bytes are
// gathered in 128 bits before shifting.
__extension__ typedef unsigned __int128 Wide;

// Gathers bytes first to last into one number, drops the bits below the signal and masks those
// above it. Little-endian example: start bit 4, length 12, bytes 34 12 gives first 0, last 1,
// shift 4; the number is 0x1234 and the result 0x123.
uint64_t Load(const uint8_t* data, std::size_t first, std::size_t last, bool bigEndian,
              unsigned shift, uint64_t mask) {
  Wide acc = 0;
  if (bigEndian) {
    for (std::size_t b = first; b <= last; ++b) acc = (acc << 8) | data[b];
  } else {
    // Walks down so that the highest byte becomes the most significant one. The test comes before
    // the decrement, which lets the unsigned counter stop correctly when first is 0.
    for (std::size_t b = last + 1; b-- > first;) acc = (acc << 8) | data[b];
  }
  return static_cast<uint64_t>(acc >> shift) & mask;
}

// The inverse of Load, as read, change, write back: neighbouring signals may share the first and
// last byte, so only the bits under the shifted mask are replaced. Needs the layout PlaceSignal
// derived, and a buffer reaching to lastByte.
void Store(uint8_t* data, const Signal& signal, uint64_t bits) {
  bool bigEndian = signal.order == ByteOrder::kBigEndian;
  std::size_t first = signal.firstByte;
  std::size_t last = signal.lastByte;
  Wide acc = 0;
  if (bigEndian) {
    for (std::size_t b = first; b <= last; ++b) acc = (acc << 8) | data[b];
  } else {
    for (std::size_t b = last + 1; b-- > first;) acc = (acc << 8) | data[b];
  }
  Wide mask = static_cast<Wide>(signal.mask) << signal.shift;
  acc = (acc & ~mask) | ((static_cast<Wide>(bits & signal.mask) << signal.shift) & mask);
  if (bigEndian) {
    // The lowest eight bits go out first, so big-endian bytes are written from last to first, the
    // reverse of the order they were read in.
    for (std::size_t b = last + 1; b-- > first;) {
      data[b] = static_cast<uint8_t>(acc);
      acc >>= 8;
    }
  } else {
    for (std::size_t b = first; b <= last; ++b) {
      data[b] = static_cast<uint8_t>(acc);
      acc >>= 8;
    }
  }
}

// Turns right-aligned bits into the raw number, before factor and offset. Integers beyond 53 bits
// may be rounded here; ExactValue goes back to the bits for those.
double RawOf(const Signal& signal, uint64_t bits) {
  if (signal.type == ValueType::kInteger) {
    if (signal.isSigned) {
      // With length 8 and bits 0xFF, unused is 56: the sign bit moves to bit 63 and the shift back
      // copies it down, giving -1. Length must be 1 to 64, or the shift count is out of range.
      unsigned unused = 64u - signal.length;  // sign extension by an arithmetic shift
      return static_cast<double>(static_cast<int64_t>(bits << unused) >> unused);
    }
    // Below 2^63 the signed conversion is the one machine instruction.
    return signal.length < 64 ? static_cast<double>(static_cast<int64_t>(bits))
                              : static_cast<double>(bits);
  }
  if (signal.type == ValueType::kFloat) {
    // A float signal is exactly 32 bits long (PlaceSignal refuses others), so the cast loses
    // nothing, and memcpy reinterprets the pattern without breaking aliasing rules.
    uint32_t word = static_cast<uint32_t>(bits);
    float value = 0;
    std::memcpy(&value, &word, sizeof value);
    return value;
  }
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The integer a label is keyed by.
int64_t LabelKey(const Signal& signal, uint64_t bits) {
  // Sets every bit above the signal when its sign bit is set: four signed bits 0xF become -1,
  // matching a label stored as -1. At 64 bits the plain cast already gives the signed value, and
  // an unsigned one keeps its bit pattern.
  if (signal.isSigned && signal.length < 64 && (bits >> (signal.length - 1)) != 0) {
    return static_cast<int64_t>(bits | ~signal.mask);
  }
  return static_cast<int64_t>(bits);
}

// Uses the direct index when IndexLabels built one, else a binary search that relies on labels
// being sorted by raw value. Float and double signals get no label. The pointer refers into the
// signal and lasts only as long as its labels stay put.
const std::string* FindLabel(const Signal& signal, uint64_t bits) {
  if (signal.labels.empty() || signal.type != ValueType::kInteger) return nullptr;
  int64_t key = LabelKey(signal, bits);
  if (!signal.labelIndex.empty()) {
    // Unsigned subtraction wraps, so a key below labelBase becomes a huge slot and the one
    // comparison rejects values on either side of the index.
    uint64_t slot = static_cast<uint64_t>(key) - static_cast<uint64_t>(signal.labelBase);
    if (slot >= signal.labelIndex.size()) return nullptr;
    int32_t index = signal.labelIndex[slot];
    return index < 0 ? nullptr : &signal.labels[static_cast<std::size_t>(index)].label;
  }
  auto it = std::lower_bound(signal.labels.begin(), signal.labels.end(), key,
                             [](const ValueLabel& label, int64_t raw) { return label.raw < raw; });
  return it != signal.labels.end() && it->raw == key ? &it->label : nullptr;
}

// Both ends of a range count as selected. With no ranges nothing is selected.
bool Selects(const Signal& signal, uint64_t muxBits) {
  for (const MuxRange& range : signal.muxValues) {
    if (muxBits >= range.low && muxBits <= range.high) return true;
  }
  return false;
}

// The identifier as error messages show it: 0x1ab with the extended flag becomes "extended 0x1AB".
// Sixteen characters are ample for the eight hex digits of 32 bits, and to_chars writes lower
// case, hence the toupper loop.
std::string MessageKey(const Message& message) {
  char text[16];
  auto [end, error] = std::to_chars(text, text + sizeof text, message.id, 16);
  (void)error;
  std::string hex(text, end);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return (message.extended ? "extended 0x" : "0x") + hex;
}

}  // namespace

// A direct index when the raw values lie close together (at most 4 slots per label).
void IndexLabels(Signal& signal) {
  // Clears the old index first, so an early return leaves FindLabel on the binary search. The
  // index stores positions in labels, so it has to be rebuilt whenever labels change.
  signal.labelBase = 0;
  signal.labelIndex.clear();
  if (signal.labels.empty()) return;
  int64_t low = signal.labels.front().raw;
  int64_t high = signal.labels.back().raw;
  // The spread is taken in unsigned arithmetic because high - low could overflow as signed. Three
  // labels allow a spread below 28, so raws 0, 1 and 15 get a 16-slot index; two labels at 0 and
  // 255 exceed their limit of 24 and are searched.
  if (high < low ||
      static_cast<uint64_t>(high) - static_cast<uint64_t>(low) >= 4 * signal.labels.size() + 16) {
    return;
  }
  signal.labelBase = low;
  signal.labelIndex.assign(static_cast<std::size_t>(high - low) + 1, -1);
  for (std::size_t i = signal.labels.size(); i-- > 0;) {  // the first of equal raws wins
    signal.labelIndex[static_cast<std::size_t>(signal.labels[i].raw - low)] =
        static_cast<int32_t>(i);
  }
}

// Checks that the signal fits its type and message, then derives the byte range, shifts and mask
// that Load, Store and Decode work from. On an error the derived fields are left as they were.
// Must run again after a change of start bit, length, order or message length.
std::optional<std::string> PlaceSignal(const Message& message, Signal& signal) {
  if (signal.type == ValueType::kFloat && signal.length != 32) {
    return "float signal " + signal.name + " has " + std::to_string(signal.length) +
           " bits, not 32";
  }
  if (signal.type == ValueType::kDouble && signal.length != 64) {
    return "double signal " + signal.name + " has " + std::to_string(signal.length) +
           " bits, not 64";
  }
  unsigned first = 0;  // the first position in the bit string the shift below refers to
  unsigned end = 0;
  // Both orders end up as a half-open range [first, end), but in different numberings:
  // little-endian counts from each byte's lowest bit, big-endian from its highest. Big-endian
  // start bit 3 with length 12 gives 7 - 3 = 4 and end 16, so it fills the low half of byte 0 and
  // all of byte 1.
  if (signal.order == ByteOrder::kLittleEndian) {
    first = signal.startBit;
    end = first + signal.length;
  } else {
    // Position of the start bit in the message read as one big-endian bit string.
    first = 8 * (signal.startBit / 8u) + 7 - signal.startBit % 8u;
    end = first + signal.length;
  }
  if (end > 8u * message.length) {
    return "signal " + signal.name + " (start bit " + std::to_string(signal.startBit) + ", " +
           std::to_string(signal.length) + " bits) does not fit in the " +
           std::to_string(message.length) + " bytes of message " + message.name;
  }
  signal.firstByte = static_cast<uint16_t>(first / 8);
  // end is one past the last bit, so the last bit held is end - 1; a signal ending exactly on a
  // byte boundary must not claim the next byte.
  signal.lastByte = static_cast<uint16_t>((end - 1) / 8);
  // Shifting a 64-bit one by 64 is undefined, so the full mask is a case of its own.
  signal.mask = signal.length == 64 ? UINT64_MAX : (uint64_t{1} << signal.length) - 1;
  // shift counts within bytes firstByte to lastByte, wordShift within the first eight bytes.
  // Little-endian start bit 12 with length 8 gives bytes 1 to 2, shift 4, wordShift 12. Big-endian
  // start bit 3 with length 12 gives bytes 0 to 1, shift 0, wordShift 48. wordShift has a meaning
  // only when lastByte is below 8, which Decode makes sure of before using it.
  if (signal.order == ByteOrder::kLittleEndian) {
    signal.shift = static_cast<uint16_t>(first - 8u * signal.firstByte);
    signal.wordShift = static_cast<uint8_t>(first);
  } else {
    signal.shift = static_cast<uint16_t>(8u * (signal.lastByte + 1u) - end);
    signal.wordShift = static_cast<uint8_t>(end <= 64 ? 64 - end : 0);
  }
  return std::nullopt;
}

// Follows each signal up through its multiplexers and places the chain from the top down. If
// signal 0 depends on 2 and signals 1 and 2 on none, the order is 2, 0, 1. Returns false, with
// decodeOrder incomplete, when multiplexers form a loop. Each multiplexer must be negative or a
// valid index.
bool OrderSignals(Message& message) {
  message.decodeOrder.clear();
  std::vector<uint8_t> state(message.signals.size(), 0);  // 0 new, 1 on the path, 2 placed
  for (std::size_t s = 0; s < message.signals.size(); ++s) {
    std::vector<std::size_t> chain;
    std::size_t at = s;
    while (state[at] == 0) {
      state[at] = 1;
      chain.push_back(at);
      int mux = message.signals[at].multiplexer;
      if (mux < 0) break;
      at = static_cast<std::size_t>(mux);
      // Meeting a signal that is still on the current path means the chain leads back to itself, a
      // signal naming itself included. A signal already placed (2) just ends the walk.
      if (state[at] == 1) return false;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      state[*it] = 2;
      message.decodeOrder.push_back(static_cast<uint16_t>(*it));
    }
  }
  return true;
}

// Collects what Decode needs to choose its fast path. Run it after PlaceSignal has set lastByte
// and the multiplexers are resolved, and again after signals change.
void Summarise(Message& message) {
  message.multiplexed = false;
  message.usedBytes = 0;
  for (const Signal& signal : message.signals) {
    message.multiplexed = message.multiplexed || signal.multiplexer >= 0;
    message.usedBytes = std::max<uint16_t>(message.usedBytes, signal.lastByte + 1u);
  }
}

// Works in two passes: every message of `from` is checked before anything is moved, so a clash
// leaves both databases as they were. When both have a version, the one in `into` stays.
std::optional<std::string> Merge(Database& into, Database&& from) {
  std::unordered_map<uint64_t, const Message*> byId;
  std::unordered_map<std::string_view, const Message*> byName;
  for (const Message& have : into.messages) {
    // The extended flag sits above the 32 identifier bits, so standard 0x100 and extended 0x100
    // are different keys and do not clash.
    byId[(uint64_t{have.extended} << 32) | have.id] = &have;
    byName[have.name] = &have;
  }
  for (const Message& message : from.messages) {
    auto id = byId.find((uint64_t{message.extended} << 32) | message.id);
    if (id != byId.end()) {
      return "message " + message.name + " (" + MessageKey(message) + ") in " + message.file +
             " has the identifier of message " + id->second->name + " in " + id->second->file;
    }
    auto name = byName.find(message.name);
    if (name != byName.end()) {
      const Message& have = *name->second;
      return "message " + message.name + " (" + MessageKey(message) + ") in " + message.file +
             " has the name of message " + have.name + " (" + MessageKey(have) + ") in " +
             have.file;
    }
  }
  if (into.version.empty()) into.version = from.version;
  for (std::string& node : from.nodes) {
    if (std::find(into.nodes.begin(), into.nodes.end(), node) == into.nodes.end()) {
      into.nodes.push_back(std::move(node));
    }
  }
  // From here on the two maps are stale: growing into.messages may move the messages their
  // pointers and string views refer to.
  for (Message& message : from.messages) into.messages.push_back(std::move(message));
  // Restores the order FindMessage's binary search depends on: standard identifiers first, then
  // extended, each ascending.
  std::sort(into.messages.begin(), into.messages.end(), [](const Message& a, const Message& b) {
    return std::pair(a.extended, a.id) < std::pair(b.extended, b.id);
  });
  for (std::string& file : from.files) into.files.push_back(std::move(file));
  for (ValueTable& table : from.valueTables) into.valueTables.push_back(std::move(table));
  return std::nullopt;
}

const Message* FindMessage(const Database& database, uint32_t id, bool extended) {
  auto it =
      std::lower_bound(database.messages.begin(), database.messages.end(), std::pair(extended, id),
                       [](const Message& m, std::pair<bool, uint32_t> key) {
                         return std::pair(m.extended, m.id) < key;
                       });
  // lower_bound yields the first message not below the key, which may be a different one, so the
  // match is confirmed here.
  if (it == database.messages.end() || it->id != id || it->extended != extended) return nullptr;
  return &*it;
}

// A linear scan, since messages are sorted by identifier and not by name. The comparison is exact,
// case included.
const Message* FindMessageByName(const Database& database, std::string_view name) {
  for (const Message& message : database.messages) {
    if (message.name == name) return &message;
  }
  return nullptr;
}

// Two routes give the same values: a fast one over two preloaded 64-bit words, and a general one
// that handles short frames, multiplexing and signals beyond byte 7. The results point into
// message.signals, so the message must outlive them unchanged.
std::size_t Decode(const Message& message, const uint8_t* data, std::size_t length,
                   DecodedSignal* out, std::size_t capacity) {
  std::size_t count = message.signals.size();
  if (capacity < count) return 0;
  uint64_t little = 0;
  uint64_t big = 0;
  bool word = length >= 8;
  // Byte 0 becomes the lowest byte of `little` and the highest of `big`. Frames under eight bytes
  // skip this, as the loops would read past their data.
  if (word) {
    for (int b = 7; b >= 0; --b) little = (little << 8) | data[b];
    for (int b = 0; b < 8; ++b) big = (big << 8) | data[b];
  }
  if (word && !message.multiplexed && message.usedBytes <= 8) {
    // The common case: every signal present, each from one of the two words.
    const uint64_t words[2] = {little, big};
    for (std::size_t i = 0; i < count; ++i) {
      const Signal& signal = message.signals[i];
      uint64_t bits =
          (words[signal.order == ByteOrder::kBigEndian] >> signal.wordShift) & signal.mask;
      DecodedSignal& slot = out[i];
      slot.signal = &signal;
      slot.bits = bits;
      slot.raw = RawOf(signal, bits);
      slot.physical = slot.raw * signal.factor + signal.offset;
      slot.label = signal.labels.empty() ? nullptr : FindLabel(signal, bits);
    }
    return count;
  }
  // out[i] holds signal i while multiplexers are looked at; absent ones have no signal.
  for (uint16_t index : message.decodeOrder) {
    const Signal& signal = message.signals[index];
    DecodedSignal& slot = out[index];
    // Marked absent before any check, so each `continue` below leaves a clear sign for dependent
    // signals and for the compaction, whatever the caller's array held before.
    slot.signal = nullptr;
    if (signal.lastByte >= length) continue;
    if (signal.multiplexer >= 0) {
      // decodeOrder puts a multiplexer before its signals, so this entry is already settled. An
      // absent multiplexer makes its signals absent too, which carries through nested levels.
      const DecodedSignal& mux = out[signal.multiplexer];
      if (mux.signal == nullptr || !Selects(signal, mux.bits)) continue;
    }
    uint64_t bits = 0;
    bool bigEndian = signal.order == ByteOrder::kBigEndian;
    if (word && signal.lastByte < 8) {
      bits = ((bigEndian ? big : little) >> signal.wordShift) & signal.mask;
    } else {
      // Reached when the frame is shorter than eight bytes or the signal extends past byte 7; only
      // the signal's own bytes are read.
      bits = Load(data, signal.firstByte, signal.lastByte, bigEndian, signal.shift, signal.mask);
    }
    slot.signal = &signal;
    slot.bits = bits;
    slot.raw = RawOf(signal, bits);
    slot.physical = slot.raw * signal.factor + signal.offset;
    slot.label = FindLabel(signal, bits);
  }
  std::size_t kept = 0;
  // Closes the gaps in place while keeping the file's order. kept never exceeds i, so no entry is
  // overwritten before it has been read.
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i].signal == nullptr) continue;
    if (kept != i) out[kept] = out[i];
    ++kept;
  }
  return kept;
}

// Tries a whole number, then a decimal one, and takes what is left as a label. Only the first '='
// splits, so a label may contain more of them.
std::optional<SignalValue> ParseSignalValue(std::string_view text) {
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  SignalValue value;
  value.name = std::string(text.substr(0, equals));
  std::string_view given = text.substr(equals + 1);
  if (given.empty()) return std::nullopt;
  std::string_view number = given;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no '+', and no '-' for an unsigned
  // type. "-0x10" thereby reads as -16.
  if (!number.empty() && (number[0] == '-' || number[0] == '+')) {
    negative = number[0] == '-';
    number.remove_prefix(1);
  }
  bool hex = number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
  if (hex) number.remove_prefix(2);
  uint64_t whole = 0;
  auto [wholeEnd, wholeError] =
      std::from_chars(number.data(), number.data() + number.size(), whole, hex ? 16 : 10);
  // The whole text must be consumed: "12abc" is a label, not 12. A decimal number too large for 64
  // bits fails here and is tried as a double below, without `whole`.
  if (!number.empty() && number[0] != '-' && number[0] != '+' && wholeError == std::errc() &&
      wholeEnd == number.data() + number.size()) {
    value.number = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
    value.whole = whole;
    value.negative = negative;
    return value;
  }
  // from_chars would take a '-' of its own for a double, so a second sign is ruled out here and
  // "--5.5" stays a label.
  if (!hex && !number.empty() && number[0] != '-' && number[0] != '+') {
    double parsed = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    // from_chars also reads "inf" and "nan"; the finite test turns these into labels.
    if (!number.empty() && error == std::errc() && end == number.data() + number.size() &&
        std::isfinite(parsed)) {
      value.number = negative ? -parsed : parsed;
      return value;
    }
  }
  // Uses the text as given, with the sign and 0x prefix that were stripped from `number`.
  value.label = std::string(given);
  return value;
}

namespace {

// A whole double as its exact decimal digits ("18446744073709551616"); others as FormatValue.
std::string WholeText(double value) {
  // Below 1e15 FormatValue's 15 digits already show a whole number in full. The largest double has
  // 309 digits, so 400 characters hold any of them.
  if (!std::isfinite(value) || std::fabs(value) < 1e15) return FormatValue(value);
  char text[400];
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 0);
  if (error != std::errc()) return FormatValue(value);
  return std::string(text, end);
}

// Why a raw value is refused: "its raw value N is outside what 8 unsigned bits hold (0 to 255)".
std::string OutsideBits(const Signal& signal, const std::string& raw) {
  std::string text = "its raw value ";
  text += raw;
  text += " is outside what ";
  text += std::to_string(signal.length);
  text += signal.isSigned ? " signed bits hold (-" : " unsigned bits hold (";
  // For eight signed bits this prints 1 << 7 = 128 after the minus sign, and mask >> 1 = 127 as
  // the upper end.
  text += signal.isSigned ? std::to_string(uint64_t{1} << (signal.length - 1)) : "0";
  text += " to ";
  text += std::to_string(signal.isSigned ? signal.mask >> 1 : signal.mask);
  text += ")";
  return text;
}

// The raw bits of a physical value, or an error.
std::optional<uint64_t> ToBits(const Signal& signal, double raw, std::string* why) {
  if (signal.type == ValueType::kFloat) {
    float value = static_cast<float>(raw);
    // Only a finite number that overflows to infinity in the narrowing is refused; a raw value
    // that was infinite already passes through.
    if (std::isinf(value) && !std::isinf(raw)) {
      *why = "it is beyond what a float holds";
      return std::nullopt;
    }
    uint32_t word = 0;
    std::memcpy(&word, &value, sizeof word);
    return word;
  }
  if (signal.type == ValueType::kDouble) {
    uint64_t bits = 0;
    std::memcpy(&bits, &raw, sizeof bits);
    return bits;
  }
  // Rounds in the current mode, by default to the nearest with ties to even: 2.5 becomes 2 and 3.5
  // becomes 4.
  double rounded = std::nearbyint(raw);
  // Powers of two are exact doubles: the range is [low, end), which for 64 bits keeps 2^64
  // (and 2^63 signed) out where an inclusive 2^64 - 1 would round up to it.
  double low = signal.isSigned ? -std::ldexp(1.0, signal.length - 1) : 0.0;
  double end = std::ldexp(1.0, signal.isSigned ? signal.length - 1 : signal.length);
  // Written as a negation so that NaN, for which both comparisons are false, is refused too and
  // never reaches the integer casts.
  if (!(rounded >= low && rounded < end)) {
    *why = OutsideBits(signal, WholeText(rounded));
    return std::nullopt;
  }
  // Casting through int64_t gives two's complement, and the mask cuts it to the signal's length:
  // -1 in eight bits becomes 0xFF.
  if (signal.isSigned) return static_cast<uint64_t>(static_cast<int64_t>(rounded)) & signal.mask;
  return static_cast<uint64_t>(rounded);
}

// A whole raw value, exactly: the same limits as ToBits without the detour through a double.
std::optional<uint64_t> WholeToBits(const Signal& signal, uint64_t magnitude, bool negative,
                                    std::string* why) {
  unsigned length = signal.length;
  bool fits = false;
  if (signal.isSigned) {
    // For eight bits the limit is 128: -128 fits, +128 does not. Unsigned signals still accept a
    // negative zero.
    uint64_t limit = uint64_t{1} << (length - 1);  // -limit .. limit - 1
    fits = negative ? magnitude <= limit : magnitude < limit;
  } else {
    fits = (!negative || magnitude == 0) && (magnitude & ~signal.mask) == 0;
  }
  if (!fits) {
    *why = OutsideBits(signal, (negative ? "-" : "") + std::to_string(magnitude));
    return std::nullopt;
  }
  // Negates in unsigned arithmetic, which is defined even for a magnitude of 2^63, where negating
  // an int64_t would overflow.
  uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  return bits & signal.mask;
}

}  // namespace

// Runs in a fixed order: given values, start values for the rest, presence from the final
// multiplexer bits, and only then the bytes. result.data stays empty until every check has passed,
// so a failure returns no data.
EncodeResult Encode(const Message& message, const std::vector<SignalValue>& values) {
  EncodeResult result;
  std::size_t count = message.signals.size();
  std::vector<uint64_t> bits(count, 0);
  std::vector<bool> given(count, false);
  auto fail = [&](std::string why) {
    result.error = std::move(why);
    return result;
  };
  for (const SignalValue& value : values) {
    std::size_t index = count;
    for (std::size_t s = 0; s < count; ++s) {
      if (message.signals[s].name == value.name) index = s;
    }
    if (index == count) return fail("message " + message.name + " has no signal " + value.name);
    if (given[index]) return fail("signal " + value.name + " is given twice");
    given[index] = true;
    const Signal& signal = message.signals[index];
    std::string why;
    std::optional<uint64_t> encoded;
    if (!value.number) {
      const ValueLabel* found = nullptr;
      for (const ValueLabel& label : signal.labels) {
        if (label.label == value.label) found = &label;
      }
      if (found == nullptr) {
        std::string known;
        for (std::size_t i = 0; i < signal.labels.size() && i < 8; ++i) {
          known += (i == 0 ? "" : ", ") + signal.labels[i].label;
        }
        if (signal.labels.size() > 8) known += ", ...";
        return fail("'" + value.label + "' is neither a number nor a label of signal " +
                    signal.name +
                    (known.empty() ? " (it has no value table)" : " (" + known + ")"));
      }
      encoded = ToBits(signal, static_cast<double>(found->raw), &why);
    } else {
      double physical = *value.number;
      if (signal.maximum > signal.minimum) {
        // Leaves room for rounding in decimal input at the edges: a range 0 to 100 tolerates 1e-7
        // beyond either end, and ranges narrower than 1 tolerate 1e-9.
        double slack = 1e-9 * std::max(1.0, std::fabs(signal.maximum - signal.minimum));
        if (physical < signal.minimum - slack || physical > signal.maximum + slack) {
          return fail("signal " + signal.name + " = " + FormatValue(physical) +
                      " is outside its range [" + FormatValue(signal.minimum) + "|" +
                      FormatValue(signal.maximum) + "]");
        }
      }
      if (signal.factor == 0) return fail("signal " + signal.name + " has a factor of 0");
      // With factor 1 and offset 0 the written number is the raw value. 18446744073709551615 as a
      // double would round to 2^64 and be refused by ToBits; WholeToBits keeps it exact.
      if (value.whole && signal.type == ValueType::kInteger && signal.factor == 1 &&
          signal.offset == 0) {
        encoded = WholeToBits(signal, *value.whole, value.negative, &why);
      } else {
        // Inverts raw x factor + offset: physical 10 with factor 0.5 and offset -40 gives raw 100.
        encoded = ToBits(signal, (physical - signal.offset) / signal.factor, &why);
      }
    }
    if (!encoded) return fail("signal " + signal.name + " cannot take that value: " + why);
    bits[index] = *encoded;
  }
  for (std::size_t s = 0; s < count; ++s) {
    const Signal& signal = message.signals[s];
    // The start value is already raw, so factor and offset are not applied. It is checked even if
    // the signal later turns out not to be selected.
    if (given[s] || !signal.startValue) continue;
    std::string why;
    std::optional<uint64_t> encoded = ToBits(signal, *signal.startValue, &why);
    if (!encoded) {
      return fail("the start value of signal " + signal.name + " does not fit: " + why +
                  "; give the signal a value");
    }
    bits[s] = *encoded;
  }
  // Must follow both loops above, since a multiplexer not given selects by its start value or 0.
  // decodeOrder makes sure its own presence is known first.
  std::vector<bool> present(count, false);
  for (uint16_t index : message.decodeOrder) {
    const Signal& signal = message.signals[index];
    present[index] = signal.multiplexer < 0 ||
                     (present[static_cast<std::size_t>(signal.multiplexer)] &&
                      Selects(signal, bits[static_cast<std::size_t>(signal.multiplexer)]));
    // Only a signal the caller asked for is an error when not selected; others are left out
    // silently.
    if (given[index] && !present[index]) {
      const Signal& mux = message.signals[static_cast<std::size_t>(signal.multiplexer)];
      return fail("signal " + signal.name + " is not sent when multiplexer " + mux.name + " is " +
                  std::to_string(bits[static_cast<std::size_t>(signal.multiplexer)]) +
                  " (it needs " + mux.name + " = " + std::to_string(signal.muxValues[0].low) + ")");
    }
  }
  result.data.assign(message.length, 0);
  for (std::size_t s = 0; s < count; ++s) {
    // Signals of different multiplexer values usually share the same bits, so storing an absent
    // one could overwrite a selected one.
    if (present[s]) Store(result.data.data(), message.signals[s], bits[s]);
  }
  return result;
}

std::string FormatValue(double value) {
  // Negative zero compares equal to 0, so the assignment replaces it with positive zero.
  if (value == 0) value = 0;  // no "-0"
  char text[40];
  auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
  (void)error;
  return std::string(text, end);
}

// Goes through the text so that the number agrees with what FormatValue prints:
// 0.30000000000000004 becomes 0.3.
double RoundValue(double value) {
  std::string text = FormatValue(value);
  double rounded = value;
  std::from_chars(text.data(), text.data() + text.size(), rounded);
  return rounded;
}

std::optional<WholeValue> ExactValue(const DecodedSignal& decoded) {
  const Signal& signal = *decoded.signal;
  if (signal.type != ValueType::kInteger || signal.length <= 53) return std::nullopt;
  // Factor and offset whole and small enough that their product with 64 bits stays in 128.
  if (!(std::fabs(signal.factor) < 9.2e18 && std::fabs(signal.offset) < 9.2e18) ||
      signal.factor != std::trunc(signal.factor) || signal.offset != std::trunc(signal.offset)) {
    return std::nullopt;
  }
  __extension__ typedef __int128 Signed;
  Signed raw = 0;
  if (signal.isSigned) {
    unsigned unused = 64u - signal.length;
    raw = static_cast<int64_t>(decoded.bits << unused) >> unused;
  } else {
    raw = static_cast<Signed>(decoded.bits);
  }
  Signed value = raw * static_cast<int64_t>(signal.factor) + static_cast<int64_t>(signal.offset);
  WholeValue whole;
  whole.negative = value < 0;
  Signed magnitude = whole.negative ? -value : value;
  // Raw 2^63 with factor 2 makes 2^64, one more than a uint64_t holds; callers then fall back to
  // the rounded physical value.
  if (magnitude > static_cast<Signed>(UINT64_MAX)) return std::nullopt;
  whole.magnitude = static_cast<uint64_t>(magnitude);
  return whole;
}

std::string ValueText(const DecodedSignal& decoded) {
  if (std::optional<WholeValue> whole = ExactValue(decoded)) {
    std::string text = whole->negative ? "-" : "";
    text += std::to_string(whole->magnitude);
    return text;
  }
  return FormatValue(decoded.physical);
}

// Has to print the same text as ValueText, only faster. No terminating NUL is written; the
// returned length marks the end.
std::size_t WriteValueText(char* out, const DecodedSignal& decoded) {
  double value = decoded.physical;
  // Only signals over 53 bits can need ExactValue's digits. The longest such number, a minus sign
  // and 20 digits, stays well within kMaxValueText.
  if (decoded.signal->type == ValueType::kInteger && decoded.signal->length > 53) {
    std::string text = ValueText(decoded);
    std::memcpy(out, text.data(), text.size());
    return text.size();
  }
  char* end = out;
  // The magnitude test comes first because casting a larger double, or NaN, to int64_t is
  // undefined. Negative zero prints as 0 here, as in FormatValue.
  if (std::fabs(value) < 1e15 && static_cast<double>(static_cast<int64_t>(value)) == value) {
    // A whole number of at most 15 digits: what FormatValue prints, without its slower path.
    end = std::to_chars(out, out + kMaxValueText, static_cast<int64_t>(value)).ptr;
  } else if (std::fabs(value) >= 1e-4 && std::fabs(value) < 1e15) {
    // The shortest digits that read back as the value: when they are at most 15, rounding to
    // 15 digits gives the same ones, and FormatValue's style for this range is the fixed one.
    end = std::to_chars(out, out + kMaxValueText, value, std::chars_format::fixed).ptr;
    int digits = 0;
    bool leading = true;
    for (const char* p = out; p < end; ++p) {
      // Counts significant digits only, skipping sign, point and leading zeros: 0.00125 has three.
      if (*p < '0' || *p > '9' || (leading && *p == '0')) continue;
      leading = false;
      ++digits;
    }
    // 0.1 x 3 comes out as 0.30000000000000004, 17 digits, and is written again as 0.3 over the
    // first attempt.
    if (digits > 15) {
      end = std::to_chars(out, out + kMaxValueText, value, std::chars_format::general, 15).ptr;
    }
  } else {
    end = std::to_chars(out, out + kMaxValueText, value, std::chars_format::general, 15).ptr;
  }
  return static_cast<std::size_t>(end - out);
}

void AppendValueText(std::string& out, const DecodedSignal& decoded) {
  char text[kMaxValueText];
  out.append(text, WriteValueText(text, decoded));
}

// Expects the entries Decode returned, whose signal pointers are set. A label replaces both number
// and unit, as in " :: Engine(Speed: 812.5 rpm, Gear: Reverse)"; with no signals the parentheses
// stay empty.
void AppendAnnotation(std::string& out, const Message& message, const DecodedSignal* decoded,
                      std::size_t count) {
  out += " :: ";
  out += message.name;
  out += '(';
  for (std::size_t i = 0; i < count; ++i) {
    const DecodedSignal& one = decoded[i];
    if (i > 0) out += ", ";
    out += one.signal->name;
    out += ": ";
    if (one.label != nullptr) {
      out += *one.label;
    } else {
      AppendValueText(out, one);
      if (!one.signal->unit.empty()) {
        out += ' ';
        out += one.signal->unit;
      }
    }
  }
  out += ')';
}

std::string Annotation(const Message& message, const DecodedSignal* decoded, std::size_t count) {
  std::string out;
  AppendAnnotation(out, message, decoded, count);
  return out;
}

}  // namespace qlcli::dbc
