// The adapter's microcontroller: its firmware speaks the link protocol (0x61, BE16 length,
// payload of type, sub-code and arguments); its bootloader speaks boot frames (04 05, BE16
// length, BE16 command, arguments) and answers with replies of fixed size.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "model.h"

namespace qlsim {

namespace {

constexpr uint8_t kLinkSync = 0x61;
constexpr size_t kLinkMaxPayload = 1024;
constexpr uint8_t kTypeCanTransmit = 0x30;
constexpr uint8_t kTypeCanReceived = 0x31;
constexpr uint8_t kTypeService = 0x32;
constexpr uint8_t kTypeResponse = 0x33;
constexpr uint8_t kTypeReport = 0x41;

constexpr uint16_t kBootWrite = 0x0004, kBootErase = 0x0005, kBootVersion = 0x0006,
                   kBootRead = 0x0007, kBootLeave = 0x0008;
constexpr size_t kBootMaxLength = 1024;

// Catch-up limit of periodic sources after a long pause between driver calls.
constexpr uint32_t kMaxCatchUp = 10000;
// What a period-0 sender puts in the queue each time the host has emptied it.
constexpr uint32_t kRefillFrames = 4096;
constexpr size_t kCanFrameBytes = 23;

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

uint32_t Stamp(uint64_t ms) {
  return static_cast<uint32_t>(ms);
}

// ---- firmware -------------------------------------------------------------------------------

// Queues the response to a service command, the way the next-answer control says.
void Answer(Device& d, uint8_t subCode, const std::vector<uint8_t>& data) {
  Firmware& fw = d.firmware;
  std::vector<uint8_t> payload{kTypeResponse, subCode};
  payload.insert(payload.end(), data.begin(), data.end());
  const int mode = fw.answerMode;
  const uint32_t param = fw.answerParam;
  fw.answerMode = QLSIM_ANSWER_NORMAL;
  fw.answerParam = 0;
  switch (mode) {
    case QLSIM_ANSWER_DROP:
      return;
    case QLSIM_ANSWER_DELAY:
      fw.delayed.push_back({NowMsCeil() + param, LinkFrame(payload.data(), payload.size())});
      WakeClock();
      return;
    case QLSIM_ANSWER_WRONG_SUBCODE:
      payload[1] = static_cast<uint8_t>(param);
      break;
    case QLSIM_ANSWER_SHORT:
      payload.resize(std::min<uint32_t>(param, kLinkMaxPayload), 0);
      break;
    default:
      break;
  }
  QueueBytes(d, LinkFrame(payload.data(), payload.size()));
}

std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) {
  return std::vector<uint8_t>(p, p + n);
}

// Appends a piece to the working stream, cut at what a read can return.
void AppendStream(Firmware& fw, const uint8_t* data, size_t n) {
  if (fw.streamClosed) fw.stream.clear(), fw.streamClosed = false;
  const size_t room = kMaxResponseData - std::min(fw.stream.size(), size_t{kMaxResponseData});
  fw.stream.insert(fw.stream.end(), data, data + std::min(n, room));
}

std::vector<uint8_t> StreamLength(const Firmware& fw) {
  std::vector<uint8_t> v;
  PutBe16(v, static_cast<uint16_t>(fw.stream.size()));
  return v;
}

// One service command; commands too short for their arguments and unknown sub-codes get no
// answer, as the firmware ignores them.
void Service(Device& d, const uint8_t* p, size_t n) {
  Firmware& fw = d.firmware;
  const uint8_t sub = p[1];
  const uint8_t* args = p + 2;
  const size_t argc = n - 2;
  switch (sub) {
    case 0x00:  // CAN set-up: 0x00, set-up value, identifier mode
      if (argc < 6) return;
      fw.setupSeen = true;
      fw.setupValue = Be32(args + 1);
      fw.idMode = args[5];
      Answer(d, sub, {0x00});
      if (fw.setupSender) StartSender(d, fw.setupSenderNode);
      return;
    case 0x41: {  // buffer read
      if (argc < 1) return;
      const std::vector<uint8_t>& b = fw.buffers[args[0]];
      Answer(d, sub, b);
      return;
    }
    case 0x42:  // buffer write, into selector 0
      fw.buffers[0] = Bytes(args, std::min(argc, size_t{kMaxResponseData}));
      Answer(d, sub, {0x00});
      return;
    case 0xA0:  // memory write: address, value
      if (argc < 3) return;
      fw.memory[Be16(args)] = args[2];
      Answer(d, sub, {args[2]});
      return;
    case 0xA1:  // memory read: address
      if (argc < 2) return;
      Answer(d, sub, {fw.memory[Be16(args)]});
      return;
    case 0xA2:
      Answer(d, sub, {fw.versionMajor, fw.versionMinor});
      return;
    case 0xA3:
      Answer(d, sub, {static_cast<uint8_t>(fw.checksum >> 8), static_cast<uint8_t>(fw.checksum)});
      return;
    case 0xB0:  // configuration words
      if (argc < 8) return;
      for (int i = 0; i < 4; ++i) fw.cfg[i] = Be16(args + 2 * i);
      Answer(d, sub, {0x00});
      return;
    case 0xB1: {
      std::vector<uint8_t> words;
      for (uint16_t w : fw.cfg) PutBe16(words, w);
      Answer(d, sub, words);
      return;
    }
    case 0xB2:  // stream piece
      AppendStream(fw, args, argc);
      Answer(d, sub, StreamLength(fw));
      return;
    case 0xB3:
      Answer(d, sub, fw.stream);
      return;
    case 0xB4:  // last piece: the whole working stream becomes the saved one
      AppendStream(fw, args, argc);
      fw.savedStream = fw.stream;
      fw.streamClosed = true;
      Answer(d, sub, StreamLength(fw));
      return;
    default:
      return;
  }
}

void FirmwarePayload(Device& d, const uint8_t* p, size_t n) {
  if (n < 2) return;
  Firmware& fw = d.firmware;
  if (p[0] == kTypeCanTransmit && n >= 16) {
    ++fw.canSent;
    // Self-reception gives the flags byte back in its place; the receiver ignores it.
    if (fw.loopback) QueueBytes(d, CanFrame(Be32(p + 3), p[7], p + 8, Stamp(NowMs()), p[2]));
    EcuFrame(d, Be32(p + 3), p[7], p + 8);
  } else if (p[0] == kTypeService) {
    Service(d, p, n);
  }
}

// Takes whole link frames off the host bytes; bytes before a sync byte, and a header that
// announces more than a frame can carry, are skipped.
void FirmwareInput(Device& d) {
  std::vector<uint8_t>& in = d.incoming;
  size_t pos = 0;
  while (pos < in.size()) {
    if (in[pos] != kLinkSync) {
      ++pos;
      continue;
    }
    if (in.size() - pos < 3) break;
    const size_t length = Be16(&in[pos + 1]);
    if (length > kLinkMaxPayload) {
      ++pos;
      continue;
    }
    if (in.size() - pos < 3 + length) break;
    std::vector<uint8_t> payload(in.begin() + static_cast<long>(pos + 3),
                                 in.begin() + static_cast<long>(pos + 3 + length));
    pos += 3 + length;
    FirmwarePayload(d, payload.data(), payload.size());
  }
  in.erase(in.begin(), in.begin() + static_cast<long>(pos));
}

// ---- bootloader -----------------------------------------------------------------------------

void BootReply(Device& d, uint16_t command, const std::vector<uint8_t>& body) {
  Bootloader& b = d.boot;
  if (b.fault == QLSIM_BOOT_NO_ANSWER) return;
  std::vector<uint8_t> reply{0x04, 0x05};
  PutBe16(reply, command);
  reply.insert(reply.end(), body.begin(), body.end());
  if (b.fault == QLSIM_BOOT_SHORT && b.faultParam < reply.size()) reply.resize(b.faultParam);
  QueueBytes(d, reply);
}

uint8_t Ack(const Bootloader& b, bool done) {
  if (b.fault == QLSIM_BOOT_BAD_ACK) return static_cast<uint8_t>(b.faultParam);
  return done ? 1 : 0;
}

// The block starts in the flash and ends within it.
bool InFlash(uint32_t addr, size_t n) {
  const uint64_t end = uint64_t{kFlashBase} + kFlashSize;
  return addr >= kFlashBase && addr < end && addr + n <= end;
}

void BootCommand(Device& d, uint16_t command, const uint8_t* args, size_t n) {
  Bootloader& b = d.boot;
  switch (command) {
    case kBootErase:
      std::fill(b.flash.begin(), b.flash.end(), uint8_t{0xFF});
      BootReply(d, command, {Ack(b, true)});
      return;
    case kBootWrite: {
      if (n < 4) return;
      const uint32_t addr = Be32(args);
      const bool inside = InFlash(addr, n - 4);
      if (inside) std::copy(args + 4, args + n, b.flash.begin() + (addr - kFlashBase));
      BootReply(d, command, {Ack(b, inside)});
      return;
    }
    case kBootRead: {
      if (n < 5) return;
      const uint32_t addr = Be32(args);
      std::vector<uint8_t> block(args[4]);
      for (size_t i = 0; i < block.size(); ++i) {
        const uint64_t a = uint64_t{addr} + i;
        block[i] = a <= 0xFFFFFFFFu && InFlash(static_cast<uint32_t>(a), 1)
                       ? b.flash[static_cast<size_t>(a - kFlashBase)]
                       : uint8_t{0xFF};
      }
      if (b.fault == QLSIM_BOOT_CORRUPT && !block.empty()) block[block.size() / 2] ^= 0x01;
      BootReply(d, command, block);
      return;
    }
    case kBootVersion:
      if (b.fault == QLSIM_BOOT_UNPLUG_AT_VERSION && b.versionsAnswered++ >= b.faultParam) {
        const uint64_t now = NowMs();
        d.unplugAt = now == 0 ? 1 : now;  // 0 would mean no unplug planned
        WakeClock();
        return;
      }
      BootReply(d, command, Bytes(b.version, 4));
      return;
    case kBootLeave:
      b.active = false;
      return;
    default:
      return;
  }
}

// Takes whole boot frames off the host bytes; after a leave the rest goes to the firmware.
void BootInput(Device& d) {
  std::vector<uint8_t>& in = d.incoming;
  size_t pos = 0;
  while (pos < in.size() && d.boot.active) {
    if (in[pos] != 0x04 || (pos + 1 < in.size() && in[pos + 1] != 0x05)) {
      ++pos;
      continue;
    }
    if (in.size() - pos < 4) break;
    const size_t length = Be16(&in[pos + 2]);
    if (length < 2 || length > kBootMaxLength) {
      ++pos;
      continue;
    }
    if (in.size() - pos < 4 + length) break;
    const std::vector<uint8_t> frame(in.begin() + static_cast<long>(pos + 4),
                                     in.begin() + static_cast<long>(pos + 4 + length));
    pos += 4 + length;
    BootCommand(d, Be16(frame.data()), frame.data() + 2, frame.size() - 2);
  }
  in.erase(in.begin(), in.begin() + static_cast<long>(pos));
}

// A received-frame link frame: 0x61, length 20, then type, sub-code, flags byte, identifier
// (BE32), dlc, eight data bytes, stamp (BE32).
void CanFrameInto(uint8_t (&frame)[kCanFrameBytes], uint32_t id, uint8_t dlc, const uint8_t* data,
                  uint32_t stamp, uint8_t flagsByte) {
  uint8_t* p = frame + 3;
  frame[0] = kLinkSync;
  frame[1] = 0;
  frame[2] = kCanFrameBytes - 3;
  p[0] = kTypeCanReceived;
  p[1] = 0x00;
  p[2] = flagsByte;
  for (int i = 0; i < 4; ++i) p[3 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  p[7] = dlc;
  if (data != nullptr) {
    std::memcpy(p + 8, data, 8);
  } else {
    std::memset(p + 8, 0, 8);
  }
  for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<uint8_t>(stamp >> (24 - 8 * i));
}

// ---- time -----------------------------------------------------------------------------------

// The data of a sender's frame that falls due at clock time `dueMs`.
const uint8_t* SenderData(Sender& s, uint64_t dueMs, uint8_t (&stamped)[8]) {
  if (!s.stampData) return s.data;
  const uint64_t us = WallUsAt(dueMs);
  for (int i = 0; i < 8; ++i) stamped[i] = static_cast<uint8_t>(us >> (8 * i));
  return stamped;
}

void RunSender(Device& d, uint64_t now) {
  Sender& s = d.firmware.sender;
  if (!s.active) return;
  auto more = [&] { return s.count == 0 || s.sent < s.count; };
  if (s.periodMs == 0) {
    // A bus at full speed: the queue is refilled as soon as the host has seen it empty, with
    // no wait for the clock. Seeing it empty in between lets a reader that drains the queue
    // (the library's receive pump) finish its run.
    if (!s.drained) return;
    s.drained = false;
    uint8_t frame[kCanFrameBytes];
    uint8_t stamped[8];
    CanFrameInto(frame, s.id, s.dlc, SenderData(s, now, stamped), Stamp(now), 0);
    for (uint32_t i = 0; i < kRefillFrames && more(); ++i, ++s.sent) {
      if (!d.boot.active) QueueBytes(d, frame, sizeof frame);
    }
  } else {
    uint32_t n = 0;
    for (; s.nextAt <= now && more() && n < kMaxCatchUp; ++n, ++s.sent, s.nextAt += s.periodMs) {
      if (!d.boot.active) {
        uint8_t frame[kCanFrameBytes];
        uint8_t stamped[8];
        CanFrameInto(frame, s.id, s.dlc, SenderData(s, s.nextAt, stamped), Stamp(s.nextAt), 0);
        QueueBytes(d, frame, sizeof frame);
      }
    }
    if (s.nextAt <= now) s.nextAt = now + s.periodMs;  // gave up catching up
  }
  if (!more()) s.active = false;
}

void RunReporter(Device& d, uint64_t now) {
  Reporter& r = d.firmware.reporter;
  if (!r.active) return;
  std::vector<uint8_t> payload{kTypeReport, 0x00};
  payload.insert(payload.end(), r.data.begin(), r.data.end());
  uint32_t n = 0;
  for (; r.nextAt <= now && n < kMaxCatchUp; ++n, r.nextAt += r.periodMs) {
    if (!d.boot.active) QueueBytes(d, LinkFrame(payload.data(), payload.size()));
  }
  if (r.nextAt <= now) r.nextAt = now + r.periodMs;
}

// A pin delay of 0 shows at the very next read.
uint64_t PinChangeAt(const Device& d) {
  return d.pinDelayMs == 0 ? NowMs() : NowMsCeil() + d.pinDelayMs;
}

}  // namespace

std::vector<uint8_t> LinkFrame(const uint8_t* payload, size_t n) {
  std::vector<uint8_t> v{kLinkSync};
  PutBe16(v, static_cast<uint16_t>(n));
  v.insert(v.end(), payload, payload + n);
  return v;
}

std::vector<uint8_t> CanFrame(uint32_t id, uint8_t dlc, const uint8_t* data, uint32_t stamp,
                              uint8_t flagsByte) {
  uint8_t frame[kCanFrameBytes];
  CanFrameInto(frame, id, dlc, data, stamp, flagsByte);
  return std::vector<uint8_t>(frame, frame + sizeof frame);
}

void StartSender(Device& d, const SenderNode& node) {
  Sender s;
  s.active = true;
  s.id = node.id;
  s.dlc = node.dlc;
  std::memcpy(s.data, node.data, sizeof s.data);
  s.periodMs = node.periodMs;
  s.count = node.count;
  s.nextAt = NowMs() + node.periodMs;
  s.stampData = node.stampData;
  d.firmware.sender = s;
  WakeClock();
}

void QueueBytes(Device& d, const uint8_t* bytes, size_t n) {
  // A host that never reads loses what does not fit, whole frames at a time, as on an overrun.
  if (n == 0 || d.rx.size() + n > kMaxQueued) return;
  d.rx.insert(d.rx.end(), bytes, bytes + n);
  if (d.event != nullptr && !d.eventDue) {
    d.eventDue = true;
    WakeClock();
  }
}

uint64_t NextDue(const Device& d) {
  const Firmware& fw = d.firmware;
  uint64_t next = UINT64_MAX;
  for (const Delayed& answer : fw.delayed) next = std::min(next, answer.dueAt);
  if (fw.sender.active && fw.sender.periodMs != 0) next = std::min(next, fw.sender.nextAt);
  if (fw.reporter.active) next = std::min(next, fw.reporter.nextAt);
  next = std::min(next, EcuNextDue(d));
  return next;
}

void QueueBytes(Device& d, const std::vector<uint8_t>& bytes) {
  QueueBytes(d, bytes.data(), bytes.size());
}

void Advance(Device& d) {
  const Firmware& fw = d.firmware;
  // Most calls find nothing that follows the clock; they skip reading it.
  const bool timed = !fw.delayed.empty() || fw.reporter.active || !fw.ecu.answers.empty() ||
                     (fw.sender.active && (fw.sender.periodMs != 0 || fw.sender.drained));
  if (!timed) return;
  const uint64_t now = NowMs();
  if (!d.boot.active) EcuAdvance(d, now);
  std::vector<Delayed>& delayed = d.firmware.delayed;
  if (!delayed.empty()) {
    // Answers come out in the order they fall due.
    std::stable_sort(delayed.begin(), delayed.end(),
                     [](const Delayed& a, const Delayed& b) { return a.dueAt < b.dueAt; });
    size_t due = 0;
    while (due < delayed.size() && delayed[due].dueAt <= now) {
      // What fell due before the answer comes before it, also when the clock ran late.
      RunSender(d, delayed[due].dueAt);
      RunReporter(d, delayed[due].dueAt);
      if (!d.boot.active) QueueBytes(d, delayed[due].bytes);
      ++due;
    }
    delayed.erase(delayed.begin(), delayed.begin() + static_cast<long>(due));
  }
  RunSender(d, now);
  RunReporter(d, now);
}

void TakeHostBytes(Device& d, const uint8_t* bytes, uint32_t n) {
  d.incoming.insert(d.incoming.end(), bytes, bytes + n);
  if (d.boot.active) BootInput(d);
  if (!d.boot.active) FirmwareInput(d);
}

bool PinHigh(Device& d) {
  const Handshake& h = d.handshake;
  const uint64_t now = NowMs();
  const bool low = h.lowScheduled && now >= h.lowAt;
  const bool released = h.highScheduled && now >= h.highAt;
  return !low || released;
}

void HandshakeWrite(Device& d, uint8_t byte) {
  Handshake& h = d.handshake;
  if (d.chip.bitMask != 0x7F || d.chip.bitMode != 0xFF) return;  // not the handshake's mode
  if (byte == 0x54 && !h.lowScheduled) {
    if (++h.entryWrites == 2 && d.boot.fault != QLSIM_BOOT_PIN_NEVER_LOW) {
      h.lowScheduled = true;
      h.lowAt = PinChangeAt(d);
    }
  } else if (byte == 0x2B && h.lowScheduled && !PinHigh(d) && !h.highScheduled) {
    if (d.boot.fault != QLSIM_BOOT_PIN_NEVER_HIGH) {
      h.highScheduled = true;
      h.highAt = PinChangeAt(d);
      h.armed = true;
    }
  } else if (!h.lowScheduled) {
    h.entryWrites = 0;
  }
}

void HandshakeMode(Device& d, uint8_t mask, uint8_t mode) {
  Handshake& h = d.handshake;
  if (mode == 0) {
    const bool enter = h.armed && PinHigh(d);
    h = Handshake{};
    h.pending = enter;
  } else if (mask == 0x7F && mode == 0xFF) {
    h = Handshake{};
  }
}

void OnOpen(Device& d) {
  if (d.unplugAfterOpenMs != 0 && d.unplugAt == 0) {
    d.unplugAt = NowMs() + d.unplugAfterOpenMs;
    WakeClock();
  }
  if (d.handshake.pending) {
    d.boot.active = true;
    d.incoming.clear();
  }
  d.handshake = Handshake{};
  d.chip = Chip{};
}

void PowerCycle(Device& d) {
  Firmware& fw = d.firmware;
  d.rx.clear();
  d.incoming.clear();
  d.handshake = Handshake{};
  d.boot.active = false;
  fw.setupSeen = false;
  fw.setupValue = 0;
  fw.idMode = 0;
  fw.stream = fw.savedStream;
  fw.streamClosed = true;
  fw.buffers.clear();
  std::fill(fw.memory.begin(), fw.memory.end(), uint8_t{0});
  fw.answerMode = QLSIM_ANSWER_NORMAL;
  fw.delayed.clear();
  fw.reporter.active = false;
  EcuReset(fw.ecu);
}

}  // namespace qlsim
