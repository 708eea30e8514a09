#include "isotp.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "numbers.h"

namespace qlcli::isotp {
namespace {

constexpr uint8_t kSingle = 0x0;
constexpr uint8_t kFirst = 0x1;
constexpr uint8_t kConsecutive = 0x2;
constexpr uint8_t kFlowControl = 0x3;
constexpr uint8_t kContinue = 0x0;
constexpr uint8_t kWait = 0x1;
constexpr uint8_t kOverflow = 0x2;
// Identifiers a watcher keeps transfers for; more are ignored rather than grown without end.
constexpr std::size_t kMaxStreams = 512;

// A frame on `address` carrying `pci` (the ISO-TP bytes), filled to 8 bytes with the pad byte
// when there is one.
CanFrame MakeFrame(const Address& address, std::optional<uint8_t> pad,
                   std::span<const uint8_t> pci) {
  CanFrame frame;
  frame.id = address.id;
  frame.extended = address.extended;
  std::size_t n = 0;
  if (address.extAddress) frame.data[n++] = *address.extAddress;
  for (uint8_t byte : pci) frame.data[n++] = byte;
  if (pad) {
    while (n < 8) frame.data[n++] = *pad;
  }
  frame.dlc = static_cast<uint8_t>(n);
  return frame;
}

std::size_t Room(const Address& address) {
  return address.extAddress ? 7 : 8;
}

int64_t Millis(uint32_t ms) {
  return static_cast<int64_t>(ms) * 1000;
}

// "'text'", built by appending: GCC 12 warns wrongly about a one-character literal joined to a
// temporary string.
std::string Quoted(std::string_view text) {
  std::string quoted = "'";
  quoted.append(text);
  quoted += "'";
  return quoted;
}

std::string Number(std::size_t n) {
  return std::to_string(n);
}

}  // namespace

int64_t StminMicros(uint8_t stmin) {
  if (stmin <= 0x7F) return static_cast<int64_t>(stmin) * 1000;
  if (stmin >= 0xF1 && stmin <= 0xF9) return static_cast<int64_t>(stmin - 0xF0) * 100;
  return 127000;
}

std::optional<uint8_t> ParseStmin(std::string_view text) {
  if (text.size() == 2 && (text[0] == 'F' || text[0] == 'f') && text[1] >= '1' && text[1] <= '9') {
    return static_cast<uint8_t>(0xF0 + (text[1] - '0'));
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<uint64_t> ms = ParseUnsigned(text, 127);
  if (!ms) return std::nullopt;
  return static_cast<uint8_t>(*ms);
}

std::string StminText(uint8_t stmin) {
  int64_t micros = StminMicros(stmin);
  if (micros % 1000 != 0) return std::to_string(micros) + " us";
  return std::to_string(micros / 1000) + " ms";
}

std::size_t SingleFrameCapacity(const Address& address) {
  return Room(address) - 1;
}

std::optional<std::span<const uint8_t>> Pdu(const CanFrame& frame, const Address& address) {
  if (frame.id != address.id || frame.extended != address.extended) return std::nullopt;
  std::size_t dlc = std::min<std::size_t>(frame.dlc, 8);
  std::span<const uint8_t> bytes(frame.data.data(), dlc);
  if (address.extAddress) {
    if (bytes.empty() || bytes[0] != *address.extAddress) return std::nullopt;
    bytes = bytes.subspan(1);
  }
  return bytes;
}

// ---- Sender ------------------------------------------------------------------------------

void Sender::Failed(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
}

void Sender::Start(std::span<const uint8_t> payload, int64_t now, std::vector<CanFrame>& out) {
  if (Busy()) {
    Failed("a transfer is still under way");
    return;
  }
  error_.clear();
  if (payload.empty() || payload.size() > kMaxPayload) {
    Failed("a payload of " + Number(payload.size()) + " bytes cannot be sent: 1 to " +
           Number(kMaxPayload) + " bytes");
    return;
  }
  payload_.assign(payload.begin(), payload.end());
  std::size_t room = Room(options_.tx);
  if (payload.size() < room) {
    std::vector<uint8_t> pci{static_cast<uint8_t>(payload.size())};
    pci.insert(pci.end(), payload.begin(), payload.end());
    out.push_back(MakeFrame(options_.tx, options_.pad, pci));
    state_ = State::kDone;
    return;
  }
  std::vector<uint8_t> pci{static_cast<uint8_t>(kFirst << 4 | payload.size() >> 8),
                           static_cast<uint8_t>(payload.size() & 0xFF)};
  offset_ = room - 2;
  pci.insert(pci.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(offset_));
  out.push_back(MakeFrame(options_.tx, options_.pad, pci));
  sequence_ = 1;
  waits_ = 0;
  state_ = State::kWaitFlowControl;
  nextAt_ = now + Millis(options_.nBsMs);
}

void Sender::OnFrame(const CanFrame& frame, int64_t now, std::vector<CanFrame>& out) {
  std::optional<std::span<const uint8_t>> pdu = Pdu(frame, options_.rx);
  if (!pdu || pdu->empty() || (*pdu)[0] >> 4 != kFlowControl) return;
  // Flow control that nobody waits for (while a block is still going out) is ignored.
  if (state_ != State::kWaitFlowControl) return;
  if (pdu->size() < 3) {
    Failed("flow control of " + Number(pdu->size()) + " bytes is too short: 3 expected");
    return;
  }
  uint8_t status = (*pdu)[0] & 0x0F;
  if (status == kWait) {
    if (++waits_ > options_.wftMax) {
      Failed("the receiver asked to wait more than " + Number(options_.wftMax) +
             " times in a row (flow-control WAIT)");
      return;
    }
    nextAt_ = now + Millis(options_.nBsMs);
    return;
  }
  if (status == kOverflow) {
    Failed("the receiver cannot take " + Number(payload_.size()) +
           " bytes (flow-control OVERFLOW)");
    return;
  }
  if (status != kContinue) {
    Failed("flow control with an invalid status " + std::to_string(status));
    return;
  }
  waits_ = 0;
  blockLeft_ = (*pdu)[1];
  blockLimited_ = blockLeft_ != 0;
  stminMicros_ = StminMicros((*pdu)[2]);
  state_ = State::kSending;
  nextAt_ = now;  // the first frame of a block goes at once
  SendConsecutive(now, out);
}

void Sender::SendConsecutive(int64_t now, std::vector<CanFrame>& out) {
  std::size_t room = Room(options_.tx) - 1;
  while (state_ == State::kSending && nextAt_ <= now) {
    std::size_t n = std::min(room, payload_.size() - offset_);
    std::vector<uint8_t> pci{static_cast<uint8_t>(kConsecutive << 4 | sequence_)};
    pci.insert(pci.end(), payload_.begin() + static_cast<std::ptrdiff_t>(offset_),
               payload_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
    out.push_back(MakeFrame(options_.tx, options_.pad, pci));
    offset_ += n;
    sequence_ = (sequence_ + 1) & 0x0F;
    if (offset_ >= payload_.size()) {
      state_ = State::kDone;
      return;
    }
    if (blockLimited_ && --blockLeft_ == 0) {
      state_ = State::kWaitFlowControl;
      nextAt_ = now + Millis(options_.nBsMs);
      return;
    }
    // The gap runs from this frame: a late wake-up never sends two frames closer than STmin.
    nextAt_ = now + stminMicros_;
  }
}

void Sender::Poll(int64_t now, std::vector<CanFrame>& out) {
  if (state_ == State::kWaitFlowControl && now >= nextAt_) {
    Failed("no flow control within " + Number(options_.nBsMs) + " ms (N_Bs time-out)");
    return;
  }
  if (state_ == State::kSending) SendConsecutive(now, out);
}

std::optional<int64_t> Sender::Deadline() const {
  if (!Busy()) return std::nullopt;
  return nextAt_;
}

// ---- Receiver ----------------------------------------------------------------------------

void Receiver::Abandon(std::string why, int64_t now) {
  busy_ = false;
  payload_.clear();
  results_.push_back({{}, std::move(why), now});
}

void Receiver::FlowControl(uint8_t status, std::vector<CanFrame>& out) {
  uint8_t pci[3] = {static_cast<uint8_t>(kFlowControl << 4 | status), options_.blockSize,
                    options_.stmin};
  out.push_back(MakeFrame(options_.tx, options_.pad, pci));
}

void Receiver::OnFrame(const CanFrame& frame, int64_t now, std::vector<CanFrame>& out) {
  std::optional<std::span<const uint8_t>> found = Pdu(frame, options_.rx);
  if (!found || found->empty()) return;
  std::span<const uint8_t> pdu = *found;
  uint8_t type = pdu[0] >> 4;
  if (type == kSingle) {
    std::size_t length = pdu[0] & 0x0F;
    // Invalid lengths (0, more than a frame holds, more than it carries) are no single frame.
    if (length == 0 || length > Room(options_.rx) - 1 || length > pdu.size() - 1) return;
    if (busy_) {
      Abandon("a single frame came in the middle of a transfer of " + Number(expected_) +
                  " bytes after " + Number(payload_.size()) + " (unexpected frame)",
              now);
    }
    results_.push_back(
        {{pdu.begin() + 1, pdu.begin() + 1 + static_cast<std::ptrdiff_t>(length)}, "", now});
    return;
  }
  if (type == kFirst) {
    if (pdu.size() < Room(options_.rx)) return;  // a first frame is always full
    std::size_t length = static_cast<std::size_t>(pdu[0] & 0x0F) << 8 | pdu[1];
    std::size_t header = 2;
    if (length == 0 && pdu.size() >= 6) {  // the 32-bit length of long transfers
      length = static_cast<std::size_t>(pdu[2]) << 24 | static_cast<std::size_t>(pdu[3]) << 16 |
               static_cast<std::size_t>(pdu[4]) << 8 | pdu[5];
      header = 6;
    }
    if (busy_) {
      Abandon("a first frame came in the middle of a transfer of " + Number(expected_) +
                  " bytes after " + Number(payload_.size()) + " (unexpected frame)",
              now);
    }
    if (length > options_.maxPayload) {
      FlowControl(kOverflow, out);
      results_.push_back({{},
                          "a first frame announced " + Number(length) + " bytes, more than " +
                              Number(options_.maxPayload) + " (answered OVERFLOW)",
                          now});
      return;
    }
    if (length < Room(options_.rx)) return;  // would have fitted a single frame: invalid
    busy_ = true;
    expected_ = length;
    payload_.assign(pdu.begin() + static_cast<std::ptrdiff_t>(header), pdu.end());
    sequence_ = 1;
    blockCount_ = 0;
    FlowControl(kContinue, out);
    deadline_ = now + Millis(options_.nCrMs);
    return;
  }
  if (type == kConsecutive) {
    if (!busy_) return;  // nothing to continue: ignored
    uint8_t sequence = pdu[0] & 0x0F;
    if (sequence != sequence_) {
      Abandon("wrong sequence number: consecutive frame " + std::to_string(sequence) + " where " +
                  std::to_string(sequence_) + " was due, after " + Number(payload_.size()) +
                  " of " + Number(expected_) + " bytes",
              now);
      return;
    }
    std::size_t left = expected_ - payload_.size();
    std::size_t n = std::min(left, pdu.size() - 1);
    if (n < left && pdu.size() < Room(options_.rx)) {
      Abandon(
          "a consecutive frame of " + Number(pdu.size()) + " bytes is short: it is not the last",
          now);
      return;
    }
    payload_.insert(payload_.end(), pdu.begin() + 1,
                    pdu.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    sequence_ = (sequence_ + 1) & 0x0F;
    if (payload_.size() == expected_) {
      busy_ = false;
      results_.push_back({std::move(payload_), "", now});
      payload_.clear();
      return;
    }
    deadline_ = now + Millis(options_.nCrMs);
    if (options_.blockSize != 0 && ++blockCount_ == options_.blockSize) {
      blockCount_ = 0;
      FlowControl(kContinue, out);
    }
  }
  // Flow control belongs to the sender.
}

void Receiver::Poll(int64_t now) {
  if (busy_ && now >= deadline_) {
    Abandon("no consecutive frame within " + Number(options_.nCrMs) + " ms after " +
                Number(payload_.size()) + " of " + Number(expected_) + " bytes (N_Cr time-out)",
            now);
  }
}

std::optional<int64_t> Receiver::Deadline() const {
  if (!busy_) return std::nullopt;
  return deadline_;
}

std::optional<Receiver::Result> Receiver::Take() {
  if (results_.empty()) return std::nullopt;
  Result result = std::move(results_.front());
  results_.pop_front();
  return result;
}

// ---- Link --------------------------------------------------------------------------------

int64_t SteadyClock::NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SteadyClock::SleepUntil(int64_t micros) {
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::microseconds(micros)));
}

// One round: waits for a frame or the first deadline (of the sender, the receiver, the
// caller), feeds both halves, and sends what they give.
void Link::Step(int64_t deadline) {
  std::optional<int64_t> due = sender_.Deadline();
  bool pacing = sender_.GetState() == Sender::State::kSending;
  if (std::optional<int64_t> receiving = receiver_.Deadline()) {
    due = due ? std::min(*due, *receiving) : *receiving;
  }
  int64_t until = due ? std::min(*due, deadline) : deadline;
  std::optional<CanFrame> frame;
  int64_t now = clock_.NowMicros();
  if (pacing && until - now < 2000) {
    // A gap of under two milliseconds is slept with the host's timer: a wait for frames is
    // coarser than the STmin it should keep.
    if (until > now) clock_.SleepUntil(until);
  } else if (until > now) {
    frame = port_.Receive(until);
  } else {
    frame = port_.Receive(now);  // only what is waiting already
  }
  now = clock_.NowMicros();
  if (frame) {
    sender_.OnFrame(*frame, now, out_);
    receiver_.OnFrame(*frame, now, out_);
  }
  sender_.Poll(now, out_);
  receiver_.Poll(now);
  for (const CanFrame& f : out_) port_.Send(f);
  out_.clear();
}

std::string Link::Send(std::span<const uint8_t> payload) {
  sender_.Start(payload, clock_.NowMicros(), out_);
  for (const CanFrame& f : out_) port_.Send(f);
  out_.clear();
  while (sender_.Busy()) Step(*sender_.Deadline());
  return sender_.GetState() == Sender::State::kFailed ? sender_.Error() : std::string();
}

std::optional<Receiver::Result> Link::Receive(int64_t deadline) {
  for (;;) {
    if (std::optional<Receiver::Result> result = receiver_.Take()) return result;
    if (clock_.NowMicros() >= deadline && !receiver_.Busy()) return std::nullopt;
    if (clock_.NowMicros() >= deadline) {
      // A transfer under way goes on at the next call; what is waiting is taken first.
      Step(clock_.NowMicros());
      if (std::optional<Receiver::Result> result = receiver_.Take()) return result;
      return std::nullopt;
    }
    Step(deadline);
  }
}

// ---- Identifiers and pairs ---------------------------------------------------------------

std::optional<Address> ParseCanId(std::string_view text, std::string* why) {
  std::optional<uint64_t> value = ParseHexDigits(text, 8);
  if (!value || *value > 0x1FFFFFFF) {
    *why = Quoted(text) + " is no CAN identifier: hex, up to 7FF (3 digits) or " +
           "1FFFFFFF (8 digits)";
    return std::nullopt;
  }
  Address address;
  address.id = static_cast<uint32_t>(*value);
  address.extended = text.size() == 8 || *value > 0x7FF;
  return address;
}

std::string IdText(const Address& address) {
  char text[16];
  std::snprintf(text, sizeof text, address.extended ? "%08X" : "%03X",
                static_cast<unsigned>(address.id));
  return text;
}

std::optional<Pair> ParsePair(std::string_view text, std::string* why) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    *why = Quoted(text) + " is no pair: TX:RX, such as 7E0:7E8";
    return std::nullopt;
  }
  std::optional<Address> request = ParseCanId(text.substr(0, colon), why);
  if (!request) return std::nullopt;
  std::optional<Address> response = ParseCanId(text.substr(colon + 1), why);
  if (!response) return std::nullopt;
  if (request->id == response->id && request->extended == response->extended) {
    *why = Quoted(text) + " pairs an identifier with itself";
    return std::nullopt;
  }
  return Pair{*request, *response};
}

// ---- Reassembler -------------------------------------------------------------------------

Reassembler::Reassembler(std::vector<Pair> pairs, bool extendedAddressing, uint32_t nCrMs)
    : pairs_(std::move(pairs)),
      extendedAddressing_(extendedAddressing),
      nCrMicros_(Millis(nCrMs)) {}

Reassembler::Stream* Reassembler::Find(const CanFrame& frame) {
  for (Stream& stream : streams_) {
    if (stream.from.id == frame.id && stream.from.extended == frame.extended) return &stream;
  }
  Stream stream;
  stream.from = {frame.id, frame.extended, std::nullopt};
  bool found = false;
  if (pairs_.empty()) {
    if (!frame.extended && frame.id >= 0x7E0 && frame.id <= 0x7EF) {
      stream.request = frame.id <= 0x7E7;
      stream.to = {stream.request ? frame.id + 8 : frame.id - 8, false, std::nullopt};
      found = true;
    } else if (frame.extended && (frame.id & 0x1FFF0000) == 0x18DA0000) {
      uint8_t target = static_cast<uint8_t>(frame.id >> 8);
      uint8_t source = static_cast<uint8_t>(frame.id);
      if (source == 0xF1 && target != 0xF1) {
        stream.request = true;
      } else if (target == 0xF1 && source != 0xF1) {
        stream.request = false;
      } else {
        return nullptr;
      }
      stream.to = {0x18DA0000u | static_cast<uint32_t>(source) << 8 | target, true, std::nullopt};
      found = true;
    }
  } else {
    for (const Pair& pair : pairs_) {
      if (pair.request.id == frame.id && pair.request.extended == frame.extended) {
        stream.request = true;
        stream.to = pair.response;
        found = true;
        break;
      }
      if (pair.response.id == frame.id && pair.response.extended == frame.extended) {
        stream.request = false;
        stream.to = pair.request;
        found = true;
        break;
      }
    }
  }
  if (!found || streams_.size() >= kMaxStreams) return nullptr;
  streams_.push_back(stream);
  return &streams_.back();
}

void Reassembler::End(Stream& stream, int64_t micros, std::string error,
                      std::vector<Message>& out) {
  Message message;
  message.micros = micros;
  message.from = stream.from;
  message.to = stream.to;
  message.request = stream.request;
  message.error = std::move(error);
  if (message.error.empty()) message.payload = std::move(stream.payload);
  stream.payload.clear();
  stream.busy = false;
  out.push_back(std::move(message));
}

void Reassembler::OnFrame(const CanFrame& frame, int64_t micros, std::vector<Message>& out) {
  Stream* stream = Find(frame);
  if (!stream) return;
  std::size_t dlc = std::min<std::size_t>(frame.dlc, 8);
  std::span<const uint8_t> pdu(frame.data.data(), dlc);
  if (extendedAddressing_) {
    if (pdu.empty()) return;
    pdu = pdu.subspan(1);
  }
  if (pdu.empty()) return;
  std::size_t room = extendedAddressing_ ? 7 : 8;
  if (stream->busy && micros - stream->last > nCrMicros_) {
    End(*stream, stream->last,
        "no consecutive frame within " + Number(static_cast<std::size_t>(nCrMicros_ / 1000)) +
            " ms after " + Number(stream->payload.size()) + " of " + Number(stream->expected) +
            " bytes (N_Cr time-out)",
        out);
  }
  uint8_t type = pdu[0] >> 4;
  if (type == kSingle) {
    std::size_t length = pdu[0] & 0x0F;
    if (length == 0 || length > room - 1 || length > pdu.size() - 1) return;
    if (stream->busy) End(*stream, micros, "a single frame interrupted the transfer", out);
    stream->payload.assign(pdu.begin() + 1, pdu.begin() + 1 + static_cast<std::ptrdiff_t>(length));
    End(*stream, micros, "", out);
  } else if (type == kFirst) {
    if (pdu.size() < room) return;
    std::size_t length = static_cast<std::size_t>(pdu[0] & 0x0F) << 8 | pdu[1];
    if (length < room) return;
    if (stream->busy) End(*stream, micros, "a first frame interrupted the transfer", out);
    stream->busy = true;
    stream->expected = length;
    stream->payload.assign(pdu.begin() + 2, pdu.end());
    stream->sequence = 1;
    stream->last = micros;
  } else if (type == kConsecutive) {
    if (!stream->busy) return;
    uint8_t sequence = pdu[0] & 0x0F;
    if (sequence != stream->sequence) {
      End(*stream, micros,
          "wrong sequence number: consecutive frame " + std::to_string(sequence) + " where " +
              std::to_string(stream->sequence) + " was due",
          out);
      return;
    }
    std::size_t n = std::min(stream->expected - stream->payload.size(), pdu.size() - 1);
    stream->payload.insert(stream->payload.end(), pdu.begin() + 1,
                           pdu.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    stream->sequence = (stream->sequence + 1) & 0x0F;
    stream->last = micros;
    if (stream->payload.size() == stream->expected) End(*stream, micros, "", out);
  } else if (type == kFlowControl && (pdu[0] & 0x0F) == kOverflow) {
    // The other direction's transfer was refused.
    for (Stream& other : streams_) {
      if (other.busy && other.from.id == stream->to.id &&
          other.from.extended == stream->to.extended) {
        End(other, micros, "the receiver answered OVERFLOW", out);
      }
    }
  }
}

void Reassembler::Finish(std::vector<Message>& out) {
  for (Stream& stream : streams_) {
    if (stream.busy) {
      End(stream, stream.last,
          "the recording ended after " + Number(stream.payload.size()) + " of " +
              Number(stream.expected) + " bytes",
          out);
    }
  }
}

}  // namespace qlcli::isotp
