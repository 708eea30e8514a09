// The serial-line CAN protocol as `qlcan slcan` speaks it on its terminal, without the terminal
// and without the adapter: splitting the byte stream into commands, parsing them, the session
// state they change (channel open, time stamps, acceptance filter, set-up value) and the text of
// received frames.
//
// Every command ends with CR. A command that succeeds with nothing to return is answered with CR,
// anything else that is not understood or cannot be done with BEL. Hex digits are accepted in
// both cases and sent in upper case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "frame_text.h"

namespace qlcli {

inline constexpr char kSlcanOk = '\r';
inline constexpr char kSlcanError = '\a';

// The longest command: T, 8 identifier digits, the length digit and 8 data bytes.
inline constexpr std::size_t kSlcanMaxCommand = 1 + 8 + 1 + 16;

// Collects command lines from the terminal's bytes in a buffer of fixed size. A LF straight
// after a line end is skipped (CR LF line ends). A line longer than the longest command is
// discarded up to its CR and reported as overlong, so that it can be answered with BEL.
class SlcanLineReader {
 public:
  struct Line {
    std::string_view text;  // without the CR; valid until the next call
    bool overlong = false;
  };
  // Takes `byte`; returns a line when it was the CR that ends one.
  std::optional<Line> Take(char byte);

 private:
  std::array<char, kSlcanMaxCommand> buffer_{};
  std::size_t length_ = 0;
  bool overlong_ = false;
  bool lineStart_ = true;
};

enum class SlcanKind {
  kInvalid,   // malformed or unknown
  kOpen,      // O
  kListen,    // L
  kClose,     // C
  kBitrate,   // Sn, n = 0..9
  kBitTiming, // sXXYY
  kFrame,     // tIIIL..., TIIIIIIIIL...
  kRemote,    // rIIIL, RIIIIIIIIL
  kVersion,   // V
  kSerial,    // N
  kFlags,     // F
  kTimestamps,// Zn, n = 0 or 1
  kAcceptCode,// Mxxxxxxxx
  kAcceptMask,// mxxxxxxxx
};

struct SlcanCommand {
  SlcanKind kind = SlcanKind::kInvalid;
  uint32_t value = 0;  // bit rate index, BTR0 << 8 | BTR1, 0/1 for Z, code or mask
  CanFrame frame;      // kFrame and kRemote
};

SlcanCommand ParseSlcanCommand(std::string_view line);

// "t1232DEAD", "T1F3344558...", with "XXXX" of time stamp (`stampMs` modulo 60000) when
// `stampMs` is given; without the CR. A data length code above 8 is sent as 8, the most the
// protocol's one digit and the adapter's 8 data bytes carry.
std::string FormatSlcanFrame(const CanFrame& frame, std::optional<uint32_t> stampMs);

// The acceptance filter of the M and m commands, with the SJA1000's single-filter layout of the
// 32-bit code and mask: a mask bit of 1 is "don't care".
//   standard frame: bits 31..21 identifier, bit 20 remote (0 here), 19..12 data byte 0,
//                   11..4 data byte 1, 3..0 unused
//   extended frame: bits 31..3 identifier, bit 2 remote (0 here), 1..0 unused
// Data bytes a frame does not have match anything. Code 0 and mask 0xFFFFFFFF pass every frame.
struct SlcanFilter {
  uint32_t code = 0;
  uint32_t mask = 0xFFFFFFFF;
  bool Passes(const CanFrame& frame) const;
};

// Set-up values for the bit-rate commands, keyed "S0".."S9" or "sXXYY" (upper-case hex digits).
using SlcanSetupTable = std::map<std::string, uint32_t>;

// The table key of a bit-rate command ("S6", "s031C"); empty for other commands.
std::string SlcanSetupKey(const SlcanCommand& command);

// Adds one "S6=VALUE" or "s031C=VALUE" entry (VALUE decimal or 0x hex, 32 bits). Returns false
// and a reason when the text is not one.
bool AddSlcanSetupEntry(std::string_view text, SlcanSetupTable& table, std::string* why);

// What the session asks of the adapter side.
class SlcanPort {
 public:
  virtual ~SlcanPort() = default;
  // Sets up the CAN side with `setupValue`; false when the adapter did not take it.
  virtual bool OpenChannel(uint32_t setupValue) = 0;
  virtual bool SendFrame(const CanFrame& frame) = 0;
  // The F command's flags byte; reading it starts the next period of the latched flags.
  virtual uint8_t TakeStatusFlags() = 0;
};

struct SlcanIdentity {
  std::string version = "V0000";  // VHHSS
  std::string serial = "N0000";   // NXXXX
};

// Why a bit-rate command has no set-up value, given its key ("S6"): the end of its note.
using SlcanMissingSetup = std::function<std::string(const std::string& key)>;

// Whether the user chose the set-up value the channel opens with before any bit-rate command.
enum class SlcanDefaultSetup { kChosen, kUnchosen };

// The state one terminal's commands change. Not thread-safe by itself: the bridge guards it.
//
// A bit-rate command picks the set-up value of its table entry for the next open; one without
// an entry is refused (BEL) with a note: the channel would run at another rate than the client
// asked for. A client that reads no answers opens all the same, so the refusal sticks: every O
// and L is refused too, with the note again, until a bit-rate command with a value comes, unless
// the user chose the set-up value (kChosen: --setup, --bitrate), which the next O then keeps.
// `missing` words why (by default: no set-up value for the key).
class SlcanSession {
 public:
  SlcanSession(SlcanPort& port, SlcanIdentity identity, uint32_t defaultSetup,
               SlcanSetupTable table, bool timestamps, SlcanMissingSetup missing = {},
               SlcanDefaultSetup chosen = SlcanDefaultSetup::kUnchosen);

  // Carries out one line and appends its answer to `reply`. A note for the user (a bit rate
  // without a table entry, an open refused for it) goes to `note` when not empty afterwards.
  void Handle(const SlcanCommand& command, std::string& reply, std::string& note);

  // The line (without CR) a received frame becomes, or nothing when the channel is closed or the
  // filter holds the frame back.
  std::optional<std::string> Received(const CanFrame& frame, uint32_t hostMs) const;

  bool Open() const { return open_; }
  uint32_t PendingSetup() const { return setup_; }

 private:
  std::string MissingWhy(const std::string& key) const;

  SlcanPort& port_;
  SlcanIdentity identity_;
  SlcanSetupTable table_;
  SlcanMissingSetup missing_;
  uint32_t setup_;
  bool open_ = false;
  SlcanDefaultSetup chosen_;
  std::string refusedKey_;  // the bit-rate command refused last, while no later one had a value
  bool timestamps_;
  SlcanFilter filter_;
};

}  // namespace qlcli
