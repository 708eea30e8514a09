/*
 * Speaks the SLCAN text protocol for a CAN adapter: SlcanLineReader gathers bytes into lines,
 * ParseSlcanCommand turns a line into a command, and SlcanSession::Handle carries it out and
 * appends the reply. Frames go the other way through Received, which applies the open state and
 * the filter. A bit-rate command is looked up in a table of set-up values under the key
 * SlcanSetupKey makes, the same key AddSlcanSetupEntry stores under, and the value found is used
 * at the next open.
 */
#include "slcan_protocol.h"

#include <cstdio>

#include "numbers.h"

namespace qlcli {
namespace {

// Exactly the digits of `text`, all hex, as a number (at most 8 digits).
std::optional<uint32_t> ParseHex(std::string_view text) {
  std::optional<uint64_t> value = ParseHexDigits(text, 8);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

// tIIIL... / TIIIIIIIIL... and rIIIL / RIIIIIIIIL: identifier, length digit, then (data frames
// only) exactly that many hex pairs.
SlcanCommand ParseFrameCommand(std::string_view line, bool extended, bool remote) {
  // Returned untouched when a check fails; the frame is filled aside and copied in only when all
  // of it is good.
  SlcanCommand command;
  std::size_t idDigits = extended ? 8 : 3;
  if (line.size() < 1 + idDigits + 1) return command;
  std::optional<uint32_t> id = ParseHex(line.substr(1, idDigits));
  if (!id || *id > (extended ? 0x1FFFFFFFu : 0x7FFu)) return command;
  char dlcDigit = line[1 + idDigits];
  if (dlcDigit < '0' || dlcDigit > '8') return command;
  uint8_t dlc = static_cast<uint8_t>(dlcDigit - '0');
  std::string_view data = line.substr(2 + idDigits);
  // The length must match exactly: t1232DEAD has identifier 0x123, length 2 and four data
  // characters. A remote frame has a length digit but no data.
  if (data.size() != (remote ? 0u : 2u * dlc)) return command;
  CanFrame frame;
  frame.id = *id;
  frame.extended = extended;
  frame.dlc = dlc;
  for (std::size_t i = 0; i < data.size() / 2; ++i) {
    std::optional<uint32_t> byte = ParseHex(data.substr(2 * i, 2));
    if (!byte) return command;
    frame.data[i] = static_cast<uint8_t>(*byte);
  }
  command.kind = remote ? SlcanKind::kRemote : SlcanKind::kFrame;
  command.frame = frame;
  return command;
}

// A missing value leaves the command at its default, so callers can pass ParseHex's result
// unchecked.
SlcanCommand WithValue(SlcanKind kind, std::optional<uint32_t> value) {
  SlcanCommand command;
  if (value) {
    command.kind = kind;
    command.value = *value;
  }
  return command;
}

}  // namespace

// Returns a line when its end byte comes, otherwise nothing. The line is a view into buffer_, so
// it must be used before the next call, which may overwrite it.
std::optional<SlcanLineReader::Line> SlcanLineReader::Take(char byte) {
  // A line feed right after a line's end is dropped, so it does not become the first character of
  // the next command.
  if (byte == '\n' && lineStart_) return std::nullopt;
  lineStart_ = false;
  if (byte == kSlcanOk) {
    Line line{std::string_view(buffer_.data(), overlong_ ? 0 : length_), overlong_};
    length_ = 0;
    overlong_ = false;
    lineStart_ = true;
    return line;
  }
  if (length_ < buffer_.size() && !overlong_) {
    buffer_[length_++] = byte;
  } else {
    // Once too long, the line is swallowed up to its end byte and reported as empty and overlong,
    // so its tail is not taken for a command.
    overlong_ = true;
  }
  return std::nullopt;
}

SlcanCommand ParseSlcanCommand(std::string_view line) {
  SlcanCommand invalid;
  if (line.empty()) return invalid;
  std::string_view rest = line.substr(1);
  switch (line[0]) {
    case 'O':
    case 'L':
    case 'C':
    case 'V':
    case 'N':
    case 'F': {
      if (!rest.empty()) return invalid;
      static constexpr std::pair<char, SlcanKind> kSingle[] = {
          {'O', SlcanKind::kOpen},    {'L', SlcanKind::kListen}, {'C', SlcanKind::kClose},
          {'V', SlcanKind::kVersion}, {'N', SlcanKind::kSerial}, {'F', SlcanKind::kFlags}};
      for (const auto& [letter, kind] : kSingle) {
        if (letter == line[0]) return WithValue(kind, 0);
      }
      return invalid;
    }
    case 'S':
      if (rest.size() != 1 || rest[0] < '0' || rest[0] > '9') return invalid;
      return WithValue(SlcanKind::kBitrate, static_cast<uint32_t>(rest[0] - '0'));
    case 's':
      if (rest.size() != 4) return invalid;
      return WithValue(SlcanKind::kBitTiming, ParseHex(rest));
    case 'Z':
      if (rest != "0" && rest != "1") return invalid;
      return WithValue(SlcanKind::kTimestamps, static_cast<uint32_t>(rest[0] - '0'));
    case 'M':
    case 'm':
      if (rest.size() != 8) return invalid;
      return WithValue(line[0] == 'M' ? SlcanKind::kAcceptCode : SlcanKind::kAcceptMask,
                       ParseHex(rest));
    case 't':
      return ParseFrameCommand(line, false, false);
    case 'T':
      return ParseFrameCommand(line, true, false);
    case 'r':
      return ParseFrameCommand(line, false, true);
    case 'R':
      return ParseFrameCommand(line, true, true);
    default:
      return invalid;
  }
}

std::string FormatSlcanFrame(const CanFrame& frame, std::optional<uint32_t> stampMs) {
  // The longest text is 30 characters: T, 8 identifier digits, the length, 16 data digits and 4
  // stamp digits.
  char text[48];
  uint8_t dlc = frame.dlc > 8 ? 8 : frame.dlc;
  int n = frame.extended ? std::snprintf(text, sizeof text, "T%08X%u",
                                         static_cast<unsigned>(frame.id & 0x1FFFFFFF), dlc)
                         : std::snprintf(text, sizeof text, "t%03X%u",
                                         static_cast<unsigned>(frame.id & 0x7FF), dlc);
  for (uint8_t i = 0; i < dlc; ++i) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%02X",
                       static_cast<unsigned>(frame.data[i]));
  }
  // The stamp wraps each minute: 61234 ms is written as 1234, 04D2.
  if (stampMs) {
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%04X",
                  static_cast<unsigned>(*stampMs % 60000));
  }
  return text;
}

// Places the identifier, and for standard frames the first two data bytes, in a 32-bit word and
// compares it with `code`, ignoring the bits set in `mask`. With code 0x24600000 and mask
// 0x001FFFFF, identifier 0x123 is the only standard one that passes, whatever its data.
bool SlcanFilter::Passes(const CanFrame& frame) const {
  uint32_t value;
  uint32_t careless;  // bits that match anything
  if (frame.extended) {
    value = (frame.id & 0x1FFFFFFF) << 3;
    careless = 0x3;
  } else {
    value = (frame.id & 0x7FF) << 21;
    careless = 0xF;
    if (frame.dlc >= 1) {
      value |= uint32_t{frame.data[0]} << 12;
    } else {
      // A byte the frame does not have matches anything.
      careless |= 0xFF000;
    }
    if (frame.dlc >= 2) {
      value |= uint32_t{frame.data[1]} << 4;
    } else {
      careless |= 0xFF0;
    }
  }
  return ((value ^ code) & ~(mask | careless)) == 0;
}

// Gives one spelling per setting: s031c and s031C both become "s031C". Other commands give an
// empty key, which AddSlcanSetupEntry refuses.
std::string SlcanSetupKey(const SlcanCommand& command) {
  char key[8];
  if (command.kind == SlcanKind::kBitrate) {
    std::snprintf(key, sizeof key, "S%u", static_cast<unsigned>(command.value));
  } else if (command.kind == SlcanKind::kBitTiming) {
    std::snprintf(key, sizeof key, "s%04X", static_cast<unsigned>(command.value));
  } else {
    return "";
  }
  return key;
}

namespace {

std::string_view Trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

}  // namespace

// The name goes through the parser that also reads the commands, so the table gets only keys
// Handle can look up. The table changes only after all checks; on failure `why` is written and
// must not be null.
bool AddSlcanSetupEntry(std::string_view text, SlcanSetupTable& table, std::string* why) {
  text = Trimmed(text);
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    *why = std::string("'").append(text).append("' is not COMMAND=VALUE (S6=0x1F4, s031C=0x1F4)");
    return false;
  }
  std::string_view name = Trimmed(text.substr(0, equals));
  std::string key = SlcanSetupKey(ParseSlcanCommand(name));
  if (key.empty()) {
    *why = std::string("'").append(name).append(
        "' is no bit-rate command (S0 to S9, or s and four hex digits)");
    return false;
  }
  std::string_view number = Trimmed(text.substr(equals + 1));
  std::optional<uint64_t> value = ParseUnsigned(number, 0xFFFFFFFF);
  if (!value) {
    *why = "set-up value '" + std::string(number) +
           "' is not a number from 0 to 0xFFFFFFFF (decimal, or hex with 0x)";
    return false;
  }
  // A second entry for the same key replaces the first.
  table[key] = static_cast<uint32_t>(*value);
  return true;
}

// setup_ starts with the default, so O can work before any bit-rate command; `chosen` decides
// whether that still holds after a refused one.
SlcanSession::SlcanSession(SlcanPort& port, SlcanIdentity identity, uint32_t defaultSetup,
                           SlcanSetupTable table, bool timestamps, SlcanMissingSetup missing,
                           SlcanDefaultSetup chosen)
    : port_(port),
      identity_(std::move(identity)),
      table_(std::move(table)),
      missing_(std::move(missing)),
      setup_(defaultSetup),
      chosen_(chosen),
      timestamps_(timestamps) {}

std::string SlcanSession::MissingWhy(const std::string& key) const {
  return missing_ ? missing_(key) : "no set-up value for " + key;
}

// `reply` is appended to: any text first, then one closing byte for success or failure. `note` is
// written only when a missing set-up value is the cause of a refusal.
void SlcanSession::Handle(const SlcanCommand& command, std::string& reply, std::string& note) {
  bool ok = true;
  switch (command.kind) {
    case SlcanKind::kInvalid:
    case SlcanKind::kRemote:  // the adapter's frame has no remote flag
      ok = false;
      break;
    case SlcanKind::kOpen:
    case SlcanKind::kListen:  // the adapter has no listen-only mode: L opens as O does
      // Without this check, O after a refused bit rate would open at the earlier set-up value. The
      // block lasts until a bit-rate command finds its value.
      if (!open_ && !refusedKey_.empty()) {
        ok = false;
        note = std::string(command.kind == SlcanKind::kOpen ? "O" : "L") + " refused: " +
               refusedKey_ + " had no set-up value, and the channel opens only at the rate " +
               "asked for: " + MissingWhy(refusedKey_);
        break;
      }
      ok = !open_ && port_.OpenChannel(setup_);
      if (ok) open_ = true;
      break;
    case SlcanKind::kClose:
      open_ = false;
      break;
    case SlcanKind::kBitrate:
    case SlcanKind::kBitTiming: {
      // The set-up value is used only at opening, so a change is refused while the channel is
      // open.
      if (open_) {
        ok = false;
        break;
      }
      std::string key = SlcanSetupKey(command);
      auto entry = table_.find(key);
      if (entry != table_.end()) {
        setup_ = entry->second;
        refusedKey_.clear();
      } else {
        ok = false;
        // With kChosen the earlier set-up value stays usable and refusedKey_ is not set; otherwise
        // O and L are blocked.
        if (chosen_ == SlcanDefaultSetup::kChosen) {
          note = key + " refused, the next O keeps the set-up value before it: " + MissingWhy(key);
        } else {
          refusedKey_ = key;
          note = key + " refused, and O and L with it until a bit-rate command with a set-up " +
                 "value: " + MissingWhy(key);
        }
      }
      break;
    }
    case SlcanKind::kFrame:
      // On a closed channel this fails without calling the port.
      ok = open_ && port_.SendFrame(command.frame);
      break;
    case SlcanKind::kVersion:
      reply += identity_.version;
      break;
    case SlcanKind::kSerial:
      reply += identity_.serial;
      break;
    case SlcanKind::kFlags: {
      char text[8];
      std::snprintf(text, sizeof text, "F%02X", static_cast<unsigned>(port_.TakeStatusFlags()));
      reply += text;
      break;
    }
    case SlcanKind::kTimestamps:
      timestamps_ = command.value != 0;
      break;
    case SlcanKind::kAcceptCode:
      filter_.code = command.value;
      break;
    case SlcanKind::kAcceptMask:
      filter_.mask = command.value;
      break;
  }
  reply += ok ? kSlcanOk : kSlcanError;
}

// Gives nothing while the channel is closed or when the filter refuses the frame; `hostMs` is used
// only while timestamps are on.
std::optional<std::string> SlcanSession::Received(const CanFrame& frame, uint32_t hostMs) const {
  if (!open_ || !filter_.Passes(frame)) return std::nullopt;
  return FormatSlcanFrame(frame, timestamps_ ? std::optional<uint32_t>(hostMs) : std::nullopt);
}

}  // namespace qlcli
