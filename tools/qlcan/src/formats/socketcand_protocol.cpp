#include "socketcand_protocol.h"

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <vector>

#include "escape_text.h"
#include "numbers.h"

namespace qlcli::socketcand {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The cast loses nothing as long as callers ask for at most 8 digits.
std::optional<uint32_t> Hex(std::string_view digits, std::size_t maxDigits) {
  std::optional<uint64_t> value = ParseHexDigits(digits, maxDigits);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

// 1 to 10 decimal digits, at most 0xFFFFFFFF.
std::optional<uint32_t> Decimal(std::string_view digits) {
  // ParseUnsigned would also take "0x10", so everything but decimal digits is turned away first.
  // Ten digits are enough for 4294967295.
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<uint64_t> value = ParseUnsigned(digits, 0xFFFFFFFFu);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

// The words are views into `text` and live no longer than it does. Runs of white space, also at
// either end, yield no empty words.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

struct Id {
  uint32_t id;
  bool extended;
};

// 1 to 3 digits: a standard identifier, at most 7FF; 8 digits: an extended one. 4 to 7 digits
// are how python-can writes an extended identifier below 10000000 (unpadded): extended above 7FF.
std::optional<Id> ParseId(std::string_view word) {
  // "7FF" is standard and "800" is refused, while "0800" is extended because its value is above
  // 7FF. "0123" stays standard, but "00000123" is extended by its width.
  std::optional<uint32_t> value = Hex(word, 8);
  if (!value) return std::nullopt;
  if (word.size() <= 3 && *value > 0x7FF) return std::nullopt;
  bool extended = word.size() == 8 || *value > 0x7FF;
  if (*value > 0x1FFFFFFF) return std::nullopt;
  return Id{*value, extended};
}

// A data length code: one digit, 0 to 8 (the same in decimal and hex).
std::optional<uint8_t> ParseDlc(std::string_view word) {
  if (word.size() != 1 || word[0] < '0' || word[0] > '8') return std::nullopt;
  return static_cast<uint8_t>(word[0] - '0');
}

// ID DLC and exactly DLC bytes of 1 or 2 hex digits, from words[first] on to the end.
std::optional<Frame> ParseFrameWords(const std::vector<std::string_view>& words, std::size_t first,
                                     std::string* why) {
  if (words.size() < first + 2) {
    *why = "expected ID DLC and the data bytes";
    return std::nullopt;
  }
  std::optional<Id> id = ParseId(words[first]);
  if (!id) {
    *why =
        "bad identifier: 1 to 3 hex digits (standard, at most 7FF) or 8 (extended, at most "
        "1FFFFFFF)";
    return std::nullopt;
  }
  std::optional<uint8_t> dlc = ParseDlc(words[first + 1]);
  if (!dlc) {
    *why = "bad data length: 0 to 8";
    return std::nullopt;
  }
  if (words.size() - first - 2 != *dlc) {
    *why = "expected " + std::to_string(*dlc) + " data bytes";
    return std::nullopt;
  }
  Frame frame;
  frame.id = id->id;
  frame.extended = id->extended;
  frame.dlc = *dlc;
  for (std::size_t i = 0; i < *dlc; ++i) {
    std::optional<uint32_t> byte = Hex(words[first + 2 + i], 2);
    if (!byte) {
      *why = "bad data byte: 1 or 2 hex digits";
      return std::nullopt;
    }
    frame.data[i] = static_cast<uint8_t>(*byte);
  }
  return frame;
}

std::optional<uint64_t> ParseInterval(std::string_view secs, std::string_view usecs) {
  std::optional<uint32_t> s = Decimal(secs);
  std::optional<uint32_t> us = Decimal(usecs);
  if (!s || !us) return std::nullopt;
  // Widening before the multiplication keeps large second counts from overflowing 32 bits. USECS
  // may exceed a million: "0 1500000" is 1.5 seconds.
  return static_cast<uint64_t>(*s) * 1000000u + *us;
}

ParseError Error(std::string text) {
  return ParseError{std::move(text)};
}

}  // namespace

// At most one event is reported per call, so the caller calls again with the bytes after `*used`
// until it gets false. An element may be split over many calls, because the flags and the
// collected characters stay in the object.
bool ElementReader::Next(const char* data, std::size_t n, std::size_t* used, Result* result) {
  for (std::size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (inElement_) {
      if (c == '>') {
        // length_ is left alone, as the returned view needs the characters; the next '<' resets
        // it.
        inElement_ = false;
        *used = i + 1;
        *result = {Event::kElement, std::string_view(element_.data(), length_)};
        return true;
      }
      // The element's inside may take kMaxElement minus its two brackets.
      if (length_ + 2 >= kMaxElement) {
        // The inside holds at most 254 characters, so this is reached by the 255th that is not
        // '>'. The reader is then outside an element, and the remainder of the long one would
        // count as stray bytes.
        inElement_ = false;
        length_ = 0;
        *used = i + 1;
        *result = {Event::kTooLong, {}};
        return true;
      }
      // A '<' inside an element is stored as an ordinary character and does not start a new one.
      element_[length_++] = c;
      continue;
    }
    if (c == '<') {
      inElement_ = true;
      inStray_ = false;
      length_ = 0;
      continue;
    }
    // White space does not end a gap: "ab cd" between two elements is reported once, at the 'a',
    // since inStray_ is cleared by the next '<'.
    if (IsSpace(c)) continue;
    if (!inStray_) {
      inStray_ = true;
      *used = i + 1;
      *result = {Event::kStray, {}};
      return true;
    }
  }
  *used = n;
  // An unfinished element stays in element_ and continues with the next call's bytes.
  return false;
}

namespace {

// The most payload one ISO-TP transfer carries on classic CAN (a 12-bit length).
constexpr std::size_t kMaxIsotpPayload = 4095;

// isotpconf TX RX FLAGS BS STMIN [WFTMAX TXPAD RXPAD EXT RXEXT]: identifiers and FLAGS hex, BS and
// WFTMAX decimal, STMIN and the bytes after WFTMAX hex.
Parsed ParseIsotpConf(const std::vector<std::string_view>& w) {
  const char* usage = "expected isotpconf TX RX FLAGS BS STMIN [WFTMAX TXPAD RXPAD EXT RXEXT]";
  if (w.size() < 6 || w.size() > 11) return Error(usage);
  std::optional<Id> tx = ParseId(w[1]);
  std::optional<Id> rx = ParseId(w[2]);
  if (!tx || !rx) return Error("malformed isotpconf: bad identifier");
  std::optional<uint32_t> flags = Hex(w[3], 8);
  if (!flags || (*flags & ~kIsotpKnownFlags) != 0) {
    return Error("malformed isotpconf: FLAGS in hex, of the bits 0x001 to 0x800");
  }
  std::optional<uint32_t> bs = Decimal(w[4]);
  if (!bs || *bs > 255) return Error("malformed isotpconf: BS in decimal, 0 to 255");
  std::optional<uint32_t> stmin = Hex(w[5], 2);
  if (!stmin) return Error("malformed isotpconf: STMIN one hex byte");
  cmd::IsotpConf conf{tx->id,
                      tx->extended,
                      rx->id,
                      rx->extended,
                      *flags,
                      static_cast<uint8_t>(*bs),
                      static_cast<uint8_t>(*stmin),
                      0,
                      0,
                      0,
                      0,
                      0};
  if (w.size() > 6) {
    std::optional<uint32_t> wft = Decimal(w[6]);
    if (!wft || *wft > 255) return Error("malformed isotpconf: WFTMAX in decimal, 0 to 255");
    conf.wftMax = static_cast<uint8_t>(*wft);
  }
  uint8_t* bytes[] = {&conf.txPad, &conf.rxPad, &conf.extAddress, &conf.rxExtAddress};
  const char* names[] = {"TXPAD", "RXPAD", "EXT", "RXEXT"};
  for (std::size_t k = 7; k < w.size(); ++k) {
    std::optional<uint32_t> byte = Hex(w[k], 2);
    if (!byte) return Error(std::string("malformed isotpconf: ") + names[k - 7] + " one hex byte");
    *bytes[k - 7] = static_cast<uint8_t>(*byte);
  }
  // A value a flag asks for must be given.
  std::size_t needed = 6;
  if (conf.flags & kIsotpTxPadding) needed = 8;
  if (conf.flags & kIsotpRxPadding) needed = 9;
  if (conf.flags & kIsotpExtendedAddress) needed = 10;
  if (conf.flags & kIsotpRxExtAddress) needed = 11;
  if (w.size() < needed) {
    return Error(std::string("malformed isotpconf: FLAGS ask for ") + names[needed - 8] +
                 ", which is missing");
  }
  return conf;
}

}  // namespace

Parsed ParseCommand(std::string_view element) {
  std::vector<std::string_view> w = Words(element);
  if (w.empty()) return Error("empty element");
  std::string_view name = w[0];
  std::size_t args = w.size() - 1;
  auto noArgs = [&](Command command) -> Parsed {
    if (args != 0) return Error(std::string(name) + " takes no arguments");
    return command;
  };
  std::string why;

  if (name == "open") {
    if (args != 1) return Error("expected open BUS");
    if (w[1].size() > kMaxBusName) return Error("bus name longer than 16 characters");
    return cmd::Open{std::string(w[1])};
  }
  if (name == "rawmode") return noArgs(cmd::RawMode{});
  if (name == "bcmmode") return noArgs(cmd::BcmMode{});
  if (name == "controlmode") return noArgs(cmd::ControlMode{});
  if (name == "isotpmode") return noArgs(cmd::IsotpMode{});
  if (name == "echo") return noArgs(cmd::Echo{});
  if (name == "send") {
    std::optional<Frame> frame = ParseFrameWords(w, 1, &why);
    if (!frame) return Error("malformed send: " + why);
    return cmd::Send{*frame};
  }
  if (name == "sendrtr") return cmd::SendRtr{};
  if (name == "add") {
    if (args < 4) return Error("expected add SECS USECS ID DLC DATA");
    std::optional<uint64_t> interval = ParseInterval(w[1], w[2]);
    if (!interval) return Error("malformed add: bad interval, SECS and USECS in decimal");
    std::optional<Frame> frame = ParseFrameWords(w, 3, &why);
    if (!frame) return Error("malformed add: " + why);
    return cmd::Add{*interval, *frame};
  }
  if (name == "update") {
    std::optional<Frame> frame = ParseFrameWords(w, 1, &why);
    if (!frame) return Error("malformed update: " + why);
    return cmd::Update{*frame};
  }
  if (name == "delete" || name == "unsubscribe") {
    std::optional<Id> id = args == 1 ? ParseId(w[1]) : std::nullopt;
    if (!id) return Error("expected " + std::string(name) + " ID");
    if (name == "delete") return cmd::Delete{id->id, id->extended};
    return cmd::Unsubscribe{id->id, id->extended};
  }
  if (name == "subscribe") {
    if (args != 3) return Error("expected subscribe SECS USECS ID");
    std::optional<uint64_t> interval = ParseInterval(w[1], w[2]);
    std::optional<Id> id = ParseId(w[3]);
    if (!interval || !id) return Error("malformed subscribe: bad interval or identifier");
    return cmd::Subscribe{*interval, id->id, id->extended, false, 0, {}};
  }
  if (name == "filter") {
    if (args < 4) return Error("expected filter SECS USECS ID DLC MASK");
    std::optional<uint64_t> interval = ParseInterval(w[1], w[2]);
    if (!interval) return Error("malformed filter: bad interval, SECS and USECS in decimal");
    std::optional<Frame> mask = ParseFrameWords(w, 3, &why);
    if (!mask) return Error("malformed filter: " + why);
    return cmd::Subscribe{*interval, mask->id, mask->extended, true, mask->dlc, mask->data};
  }
  if (name == "isotpconf") return ParseIsotpConf(w);
  if (name == "sendpdu") {
    if (args != 1) return Error("expected sendpdu HEX");
    std::string_view hex = w[1];
    if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxIsotpPayload) {
      return Error("malformed sendpdu: 1 to 4095 bytes as hex pairs");
    }
    cmd::SendPdu pdu;
    pdu.payload.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      std::optional<uint32_t> byte = Hex(hex.substr(i, 2), 2);
      if (!byte) return Error("malformed sendpdu: bad hex digits");
      pdu.payload.push_back(static_cast<uint8_t>(*byte));
    }
    return pdu;
  }
  if (name == "muxfilter") return cmd::MuxFilter{};
  if (name == "statistics") {
    std::optional<uint32_t> ms = args == 1 ? Decimal(w[1]) : std::nullopt;
    if (!ms) return Error("expected statistics MS");
    return cmd::Statistics{*ms};
  }
  return Error("unknown command");
}

std::size_t FormatFrame(const Frame& frame, int64_t micros, char* out, std::size_t capacity) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Room for 8 bytes as two digits each and the terminator that %s needs.
  char data[17];
  std::size_t shown = frame.dlc < 8 ? frame.dlc : 8;
  for (std::size_t i = 0; i < shown; ++i) {
    data[2 * i] = kDigits[frame.data[i] >> 4];
    data[2 * i + 1] = kDigits[frame.data[i] & 0xF];
  }
  data[2 * shown] = '\0';
  // The fraction is padded to six digits, because 5000042 microseconds must read "5.000042" and
  // not "5.42".
  int n = std::snprintf(out, capacity,
                        frame.extended ? "< frame %08" PRIX32 " %" PRId64 ".%06" PRId64 " %s >"
                                       : "< frame %03" PRIX32 " %" PRId64 ".%06" PRId64 " %s >",
                        frame.id, micros / 1000000, micros % 1000000, data);
  if (n < 0) return 0;
  // snprintf returns the length the full text would have had. When the text was cut, the length
  // actually written is capacity - 1, which requires a capacity of at least 1.
  return static_cast<std::size_t>(n) < capacity ? static_cast<std::size_t>(n) : capacity - 1;
}

std::string FormatPdu(int64_t micros, const uint8_t* payload, std::size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char stamp[48];
  int n = std::snprintf(stamp, sizeof stamp, "< pdu %" PRId64 ".%06" PRId64 " ", micros / 1000000,
                        micros % 1000000);
  std::string text(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  text.reserve(text.size() + 2 * length + 2);
  for (std::size_t i = 0; i < length; ++i) {
    text += kDigits[payload[i] >> 4];
    text += kDigits[payload[i] & 0xF];
  }
  text += " >";
  return text;
}

std::string FormatError(std::string_view text) {
  // What a peer sent may be quoted in the text: no byte of it goes back raw.
  return "< error " + EscapeText(text) + " >";
}

std::string FormatStat(uint64_t rxBytes, uint64_t rxPackets, uint64_t txBytes, uint64_t txPackets) {
  char text[128];
  int n =
      std::snprintf(text, sizeof text, "< stat %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " >",
                    rxBytes, rxPackets, txBytes, txPackets);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string FormatDropped(uint64_t dropped) {
  return "< dropped " + std::to_string(dropped) + " >";
}

std::optional<ReceivedFrame> ParseFrameElement(std::string_view element) {
  std::vector<std::string_view> w = Words(element);
  if (w.size() < 3 || w[0] != "frame") return std::nullopt;
  std::optional<Id> id = ParseId(w[1]);
  if (!id) return std::nullopt;
  // Without a dot, `whole` is the entire word and the fraction is empty, which counts as zero
  // microseconds.
  std::size_t dot = w[2].find('.');
  std::string_view whole = w[2].substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : w[2].substr(dot + 1);
  std::optional<uint32_t> seconds = Decimal(whole);
  if (!seconds || fraction.size() > 9 ||
      fraction.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  ReceivedFrame received;
  received.micros = static_cast<int64_t>(*seconds) * 1000000;
  // The fraction is read as exactly six digits: missing ones count as 0 and further ones are cut
  // off. ".5" gives 500000 and ".1234567" gives 123456.
  int64_t micros = 0;
  for (std::size_t i = 0; i < 6; ++i)
    micros = micros * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  received.micros += micros;
  received.frame.id = id->id;
  received.frame.extended = id->extended;
  std::size_t count = 0;
  for (std::size_t k = 3; k < w.size(); ++k) {
    // An odd number of digits cannot be split into pairs; refusing it here means that substr below
    // yields two characters each time.
    if (w[k].size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < w[k].size(); i += 2) {
      std::optional<uint32_t> byte = Hex(w[k].substr(i, 2), 2);
      // A ninth byte refuses the element instead of being written past the frame's data.
      if (!byte || count == 8) return std::nullopt;
      received.frame.data[count++] = static_cast<uint8_t>(*byte);
    }
  }
  // The element has no length word, so the length is the number of bytes found: "11223344" gives
  // 4, and no data word at all gives 0.
  received.frame.dlc = static_cast<uint8_t>(count);
  return received;
}

std::string FormatSend(const Frame& frame) {
  // The longest text before the closing bracket is 41 characters: 17 up to the length digit and 3
  // for each of 8 bytes.
  char text[64];
  std::size_t shown = frame.dlc < 8 ? frame.dlc : 8;
  int n = std::snprintf(text, sizeof text,
                        frame.extended ? "< send %08" PRIX32 " %zu" : "< send %03" PRIX32 " %zu",
                        frame.id, shown);
  for (std::size_t i = 0; i < shown; ++i) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " %02X", frame.data[i]);
  }
  return std::string(text, static_cast<std::size_t>(n)) + " >";
}

// The bus is split off at the first '/', then the rest is divided into host and port. Parts not
// given keep the defaults of ServerAddress. The host is not resolved or checked here beyond being
// non-empty.
std::optional<ServerAddress> ParseServerAddress(std::string_view text, std::string* why) {
  auto refuse = [&](std::string_view reason) -> std::optional<ServerAddress> {
    why->assign(1, '\'').append(text).append("': ").append(reason);
    return std::nullopt;
  };
  ServerAddress address;
  std::string_view rest = text;
  std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    std::string_view bus = rest.substr(slash + 1);
    // The name becomes one word of an open element, so a space or bracket in it would change how
    // the server reads that element.
    if (bus.empty() || bus.size() > kMaxBusName ||
        bus.find_first_of(" \t<>/") != std::string_view::npos) {
      char reason[96];
      std::snprintf(reason, sizeof reason,
                    "the bus name takes 1 to %zu characters without spaces, '<', '>' or '/'",
                    kMaxBusName);
      return refuse(reason);
    }
    address.bus = std::string(bus);
    rest = rest.substr(0, slash);
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return refuse("an IPv6 address ends with ']'");
    address.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return refuse("expected ':PORT' after ']'");
    if (!after.empty()) port = after.substr(1);
    // A lone ":" stands for a colon with nothing after it. An empty `port` means that none was
    // given and the default stays, while ":" fails as a number below and is refused.
    if (after == ":") port = ":";
  } else {
    std::size_t colon = rest.find(':');
    // With two colons it would be unclear where the host ends and the port begins, so such text is
    // refused instead of split.
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos) {
      return refuse("an IPv6 address goes in brackets: [::1]:29536");
    }
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (colon != std::string_view::npos && port.empty()) port = ":";
  }
  if (address.host.empty())
    return refuse("expected HOST[:PORT][/BUS], such as 127.0.0.1:29536/qlcan0");
  if (!port.empty()) {
    std::optional<uint32_t> number = Decimal(port);
    // Decimal accepts values up to 32 bits, so the range must be checked before the cast to 16
    // bits: 65537 would otherwise become port 1.
    if (!number || *number == 0 || *number > 65535) return refuse("the port is 1 to 65535");
    address.port = static_cast<uint16_t>(*number);
  }
  return address;
}

}  // namespace qlcli::socketcand
