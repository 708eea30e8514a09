// The socketcand protocol's text: elements "< word word ... >" in both directions over TCP.
//
// ElementReader collects elements from a byte stream of any cut; ParseCommand turns one element's
// words into a command of the client; the Format* functions write the server's elements exactly
// as clients in use expect them (frame data as joined upper-case hex pairs, 3 or 8 identifier
// digits, 6 decimals of the time).
//
// Identifiers a client writes are hex without 0x: 8 digits, or a value above 7FF, is an extended
// (29-bit) identifier, otherwise a standard one. Clients write extended identifiers below
// 10000000 with fewer than 8 digits, so the value decides as well as the width.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qlcli::socketcand {

// The longest element a client may send, from '<' to '>' included: an ISO-TP payload of 4095
// bytes in one sendpdu (8190 hex digits) fits; every other command takes under 80. A longer
// element closes the client.
inline constexpr std::size_t kMaxElement = 8256;
// The longest bus name a client may open.
inline constexpr std::size_t kMaxBusName = 16;

struct Frame {
  uint32_t id = 0;  // without any flag
  bool extended = false;
  uint8_t dlc = 0;  // 0 to 8
  std::array<uint8_t, 8> data{};
};

// Collects elements from the bytes of one connection.
class ElementReader {
 public:
  enum class Event {
    kElement,  // `text` is the element's inside, between '<' and '>'
    kStray,    // bytes other than white space between two elements (reported once per gap)
    kTooLong,  // an element grew beyond kMaxElement; the connection should end
  };
  struct Result {
    Event event;
    std::string_view text;  // valid until the next call
  };

  // Takes bytes from `data` up to the next event. Returns true with `result` set and `*used`
  // bytes consumed when an event occurred, false when all `n` bytes were taken without one.
  bool Next(const char* data, std::size_t n, std::size_t* used, Result* result);

 private:
  bool inElement_ = false;
  bool inStray_ = false;
  std::size_t length_ = 0;
  std::array<char, kMaxElement> element_{};
};

// The isotpconf flag bits this server reads (Linux isotp.h's).
inline constexpr uint32_t kIsotpListenOnly = 0x001;
inline constexpr uint32_t kIsotpExtendedAddress = 0x002;
inline constexpr uint32_t kIsotpTxPadding = 0x004;
inline constexpr uint32_t kIsotpRxPadding = 0x008;
inline constexpr uint32_t kIsotpRxExtAddress = 0x200;
// Every flag isotp.h defines for a connection (0x001 to 0x800).
inline constexpr uint32_t kIsotpKnownFlags = 0xFFF;

namespace cmd {
struct Open {
  std::string bus;
};
struct RawMode {};
struct BcmMode {};
struct ControlMode {};
struct IsotpMode {};
struct Echo {};
struct Send {
  Frame frame;
};
struct SendRtr {};
// A cyclic job (add), or new data for a job (update).
struct Add {
  uint64_t intervalUs;
  Frame frame;
};
struct Update {
  Frame frame;
};
struct Delete {
  uint32_t id;
  bool extended;
};
// subscribe (no mask) and filter (a mask over the data: frames go out when the masked bytes or
// the data length change).
struct Subscribe {
  uint64_t intervalUs;
  uint32_t id;
  bool extended;
  bool changesOnly;
  uint8_t maskLength;
  std::array<uint8_t, 8> mask;
};
struct Unsubscribe {
  uint32_t id;
  bool extended;
};
struct MuxFilter {};
// ISO-TP mode: the connection's one channel, from the host's side. The flag bits are the Linux
// isotp.h ones; TXPAD, RXPAD, EXT and RXEXT are read only where a flag asks for them.
struct IsotpConf {
  uint32_t txId;
  bool txExtended;
  uint32_t rxId;
  bool rxExtended;
  uint32_t flags;
  uint8_t blockSize;
  uint8_t stmin;
  uint8_t wftMax;
  uint8_t txPad;
  uint8_t rxPad;
  uint8_t extAddress;
  uint8_t rxExtAddress;
};
struct SendPdu {
  std::vector<uint8_t> payload;  // 1 to 4095 bytes
};
struct Statistics {
  uint32_t periodMs;
};
}  // namespace cmd

using Command =
    std::variant<cmd::Open, cmd::RawMode, cmd::BcmMode, cmd::ControlMode, cmd::IsotpMode, cmd::Echo,
                 cmd::Send, cmd::SendRtr, cmd::Add, cmd::Update, cmd::Delete, cmd::Subscribe,
                 cmd::Unsubscribe, cmd::MuxFilter, cmd::Statistics, cmd::IsotpConf, cmd::SendPdu>;

struct ParseError {
  std::string text;  // the words of the error element, e.g. "unknown command"
};

using Parsed = std::variant<Command, ParseError>;

// Parses the inside of one element (what ElementReader hands out).
Parsed ParseCommand(std::string_view element);

// "< frame 123 1700000000.123456 11223344 >" into `out` (replacing its contents); returns the
// length. `micros` is the reception time in microseconds since 1970.
std::size_t FormatFrame(const Frame& frame, int64_t micros, char* out, std::size_t capacity);
// Room FormatFrame needs at most.
inline constexpr std::size_t kMaxFrameElement = 64;

// "< pdu 1700000000.123456 DEADBEEF >": an ISO-TP payload reassembled in ISO-TP mode, with the
// time its last frame was received.
std::string FormatPdu(int64_t micros, const uint8_t* payload, std::size_t length);

// "< error TEXT >".
std::string FormatError(std::string_view text);

// "< stat RBYTES RPACKETS TBYTES TPACKETS >", the reference server's four numbers.
std::string FormatStat(uint64_t rxBytes, uint64_t rxPackets, uint64_t txBytes, uint64_t txPackets);

// "< dropped N >": the frames a client lost because it read too slowly. An element of this
// server's own, apart from the statistics, which socketcand clients skip as unknown.
std::string FormatDropped(uint64_t dropped);

// ---- The client's side ----

// A frame as a server reports it, with the server's reception time in microseconds since 1970.
struct ReceivedFrame {
  Frame frame;
  int64_t micros = 0;
};

// Parses the inside of a server's "< frame ID SECONDS.MICROSECONDS DATA >" element. DATA is the
// bytes as hex pairs, joined (as servers in use write them) or one pair a word. Nothing for any
// other element and for a malformed frame element.
std::optional<ReceivedFrame> ParseFrameElement(std::string_view element);

// "< send 123 2 DE AD >": a frame as a client sends it, the identifier in 3 hex digits for a
// standard one and 8 for an extended one, so that every server reads the kind the same way.
// A data length code above 8 is sent as 8, the most the element carries.
std::string FormatSend(const Frame& frame);

// The port socketcand servers listen on, and the bus a client opens when it names none: the
// first bus of `qlcan serve`.
inline constexpr uint16_t kDefaultPort = 29536;
inline constexpr std::string_view kDefaultBus = "qlcan0";

// Where a client finds its bus: HOST[:PORT][/BUS], an IPv6 address in brackets ([::1]:29536).
struct ServerAddress {
  std::string host;
  uint16_t port = kDefaultPort;
  std::string bus{kDefaultBus};
};

// Parses HOST[:PORT][/BUS]; on failure returns nothing and puts the reason into `why`.
std::optional<ServerAddress> ParseServerAddress(std::string_view text, std::string* why);

}  // namespace qlcli::socketcand
