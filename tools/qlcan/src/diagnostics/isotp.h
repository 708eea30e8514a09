// ISO-TP (ISO 15765-2) on classic CAN: segmentation, reassembly and flow control over frames,
// with no adapter inside. The state machines take frames and the time (microseconds of a clock
// the caller owns) and give back the frames to send, so that they run on an adapter, on a
// server's bus and over a recording alike, and a test sets every moment exactly.
//
// Frames (after the address byte under extended addressing):
//   single      0N  data...           N = 1..7 (1..6 with an address byte)
//   first       1L LL data...         L = 12-bit length, 8..4095 (7..4095)
//   consecutive 2S data...            S = sequence number 1..15, 0, 1, ...
//   flow ctrl   3F BS STmin           F: 0 continue, 1 wait, 2 overflow
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame_text.h"

namespace qlcli::isotp {

// Twelve bits of first-frame length: the most a classic CAN transfer carries.
inline constexpr std::size_t kMaxPayload = 4095;

// One end's identifier, and its address byte under extended addressing.
struct Address {
  uint32_t id = 0;
  bool extended = false;  // a 29-bit identifier
  std::optional<uint8_t> extAddress;
};

struct Options {
  Address tx;  // what this end sends on
  Address rx;  // what it listens to
  // Every frame sent is filled to 8 bytes with this byte; none: as short as its content. Frames
  // received may be short either way.
  std::optional<uint8_t> pad = 0xCC;
  // What this end asks of a sender in its flow control: frames per block (0: no limit) and the
  // STmin byte (see StminMicros).
  uint8_t blockSize = 0;
  uint8_t stmin = 0;
  uint32_t nBsMs = 1000;  // sender: the longest wait for a flow control
  uint32_t nCrMs = 1000;  // receiver: the longest wait for the next consecutive frame
  uint32_t wftMax = 10;   // flow-control WAITs taken in a row before the sender gives up
  // A receiver answers longer first frames with OVERFLOW.
  std::size_t maxPayload = kMaxPayload;
};

// The time an STmin byte asks for: 0x00..0x7F milliseconds, 0xF1..0xF9 100..900 µs; the
// reserved values stand for the longest, 127 ms.
int64_t StminMicros(uint8_t stmin);
// "0".."127" (milliseconds, decimal) or "F1".."F9" (case-insensitive) as the STmin byte.
std::optional<uint8_t> ParseStmin(std::string_view text);
// "20 ms", "500 us".
std::string StminText(uint8_t stmin);

// The most payload bytes a single frame carries under these options.
std::size_t SingleFrameCapacity(const Address& address);

// The sending half of a transfer.
class Sender {
 public:
  enum class State { kIdle, kWaitFlowControl, kSending, kDone, kFailed };

  explicit Sender(const Options& options) : options_(options) {}

  // Starts sending `payload` (1..4095 bytes); the frames due now go to `out`. A bad length, or a
  // transfer still running, fails at once (State kFailed, Error()).
  void Start(std::span<const uint8_t> payload, int64_t now, std::vector<CanFrame>& out);
  // A frame of the bus: flow control on the receive address is taken, anything else ignored.
  void OnFrame(const CanFrame& frame, int64_t now, std::vector<CanFrame>& out);
  // Consecutive frames falling due and the N_Bs time-out.
  void Poll(int64_t now, std::vector<CanFrame>& out);
  // When Poll has something to do next; none when idle, done or failed.
  std::optional<int64_t> Deadline() const;

  State GetState() const { return state_; }
  bool Busy() const { return state_ == State::kWaitFlowControl || state_ == State::kSending; }
  const std::string& Error() const { return error_; }

 private:
  void SendConsecutive(int64_t now, std::vector<CanFrame>& out);
  void Failed(std::string why);

  Options options_;
  State state_ = State::kIdle;
  std::vector<uint8_t> payload_;
  std::size_t offset_ = 0;
  uint8_t sequence_ = 1;
  uint32_t blockLeft_ = 0;  // frames until the next flow control; 0 with block size 0
  bool blockLimited_ = false;
  int64_t stminMicros_ = 0;  // kept from the receiver's flow control
  int64_t nextAt_ = 0;       // the next consecutive frame, or the N_Bs deadline
  uint32_t waits_ = 0;
  std::string error_;
};

// The receiving half: reassembles what arrives on the receive address, answering first frames
// and full blocks with flow control.
class Receiver {
 public:
  // A reassembled payload, or a transfer that ended without one.
  struct Result {
    std::vector<uint8_t> payload;
    std::string error;  // empty for a payload
    int64_t micros = 0;
  };

  explicit Receiver(const Options& options) : options_(options) {}

  void OnFrame(const CanFrame& frame, int64_t now, std::vector<CanFrame>& out);
  // The N_Cr time-out.
  void Poll(int64_t now);
  std::optional<int64_t> Deadline() const;
  bool Busy() const { return busy_; }

  // The oldest result not taken yet.
  std::optional<Result> Take();

 private:
  void Abandon(std::string why, int64_t now);
  void FlowControl(uint8_t status, std::vector<CanFrame>& out);

  Options options_;
  bool busy_ = false;
  std::vector<uint8_t> payload_;
  std::size_t expected_ = 0;
  uint8_t sequence_ = 1;
  uint32_t blockCount_ = 0;
  int64_t deadline_ = 0;
  std::deque<Result> results_;
};

// The frame's ISO-TP bytes on `address`: the data after the address byte, or none when the
// frame is not on it (another identifier or address byte).
std::optional<std::span<const uint8_t>> Pdu(const CanFrame& frame, const Address& address);

// ---- Both halves over a bus that blocks ----------------------------------------------------

// The time source: a steady clock in microseconds. Tests give one that jumps to each deadline.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMicros() = 0;
  virtual void SleepUntil(int64_t micros) = 0;
};

class SteadyClock : public Clock {
 public:
  int64_t NowMicros() override;
  void SleepUntil(int64_t micros) override;
};

// Where frames go and come from: an adapter, a server's bus, a test's peer.
class FramePort {
 public:
  virtual ~FramePort() = default;
  // Fails the command (throws) when the frame cannot go out.
  virtual void Send(const CanFrame& frame) = 0;
  // The next frame of the bus, waiting no later than `deadline` on the clock; none when nothing
  // came in time. May return early with none (an interrupted wait).
  virtual std::optional<CanFrame> Receive(int64_t deadline) = 0;
};

// One end of an ISO-TP connection: a sender and a receiver on one pair of addresses.
class Link {
 public:
  Link(const Options& options, FramePort& port, Clock& clock)
      : options_(options), port_(port), clock_(clock), sender_(options), receiver_(options) {}

  // Sends `payload`, taking in whatever arrives meanwhile (a reply keeps for Receive). Returns
  // the error that ended the transfer; empty when it went through.
  std::string Send(std::span<const uint8_t> payload);
  // The next reassembled payload or failed transfer, waiting no later than `deadline`; none when
  // nothing ended in time (a transfer under way goes on at the next call).
  std::optional<Receiver::Result> Receive(int64_t deadline);

  Clock& GetClock() { return clock_; }
  const Options& GetOptions() const { return options_; }

 private:
  void Step(int64_t deadline);

  Options options_;
  FramePort& port_;
  Clock& clock_;
  Sender sender_;
  Receiver receiver_;
  std::vector<CanFrame> out_;
};

// ---- Watching a bus ------------------------------------------------------------------------

// A tester's request identifier and the ECU's response identifier.
struct Pair {
  Address request;
  Address response;
};

// "7E0:7E8", "18DA10F1:18DAF110"; see ParseCanId.
std::optional<Pair> ParsePair(std::string_view text, std::string* why);
// An identifier as the CAN frame notation writes it: up to 3 hex digits standard (at most
// 7FF), 8 digits extended (at most 1FFFFFFF); 4 to 7 digits are taken as extended too when the
// value is above 7FF.
std::optional<Address> ParseCanId(std::string_view text, std::string* why);
// "7E0", "18DA10F1".
std::string IdText(const Address& address);

// Reassembles both directions of diagnostic pairs without taking part: no flow control is sent,
// that of the other end is read (an OVERFLOW ends the transfer it answers). Without pairs it
// watches the usual ones: 7E0-7E7 with 7E8-7EF, and 18DAxxF1 with 18DAF1xx.
class Reassembler {
 public:
  struct Message {
    int64_t micros = 0;    // the frame that completed (or ended) it
    Address from;          // the identifier it was sent on
    Address to;            // the identifier of the other direction
    bool request = false;  // sent by the tester
    std::vector<uint8_t> payload;
    std::string error;  // a transfer that ended without a payload
  };

  // `extAddress`: frames carry an address byte first (any value is taken when none is given).
  Reassembler(std::vector<Pair> pairs, bool extendedAddressing, uint32_t nCrMs = 1000);

  void OnFrame(const CanFrame& frame, int64_t micros, std::vector<Message>& out);
  // Transfers still open at the end of a recording.
  void Finish(std::vector<Message>& out);

 private:
  struct Stream {
    Address from, to;
    bool request = false;
    bool busy = false;
    std::vector<uint8_t> payload;
    std::size_t expected = 0;
    uint8_t sequence = 1;
    int64_t last = 0;
  };
  Stream* Find(const CanFrame& frame);
  void End(Stream& stream, int64_t micros, std::string error, std::vector<Message>& out);

  std::vector<Pair> pairs_;
  bool extendedAddressing_;
  int64_t nCrMicros_;
  std::vector<Stream> streams_;  // one per identifier seen, at most kMaxStreams
};

}  // namespace qlcli::isotp
