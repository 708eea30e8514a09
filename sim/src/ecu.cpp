// A diagnostic ECU on the simulated bus: ISO-TP on 7E0 (requests) and 7E8 (responses), frames
// padded to 8 bytes with 0xAA, answering the common UDS services from a small state of its own
// (session, data identifiers, trouble codes, one routine and one slow routine).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model.h"

namespace qlsim {

namespace {

constexpr uint32_t kRequestId = 0x7E0;
constexpr uint32_t kResponseId = 0x7E8;
constexpr uint8_t kPad = 0xAA;
constexpr size_t kMaxPayload = 4095;

void PutBe16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// The gap an STmin byte asks for, in the simulator's whole milliseconds: 100 to 900 us is kept
// as 1 ms, the reserved values as 127 ms.
uint32_t StminMs(uint8_t stmin) {
  if (stmin <= 0x7F) return stmin;
  if (stmin >= 0xF1 && stmin <= 0xF9) return 1;
  return 127;
}

void Emit(Device& d, uint64_t at, const uint8_t* pci, size_t n) {
  uint8_t data[8];
  std::memset(data, kPad, sizeof data);
  std::memcpy(data, pci, std::min<size_t>(n, 8));
  std::vector<uint8_t> frame = CanFrame(kResponseId, 8, data, static_cast<uint32_t>(at), 0);
  if (at <= NowMs()) {
    QueueBytes(d, frame);
  } else {
    d.firmware.delayed.push_back({at, std::move(frame)});
    WakeClock();
  }
}

// Consecutive frames of the block that a flow control allowed, each STmin after the one before.
void SendBlock(Device& d, uint64_t now) {
  Ecu& e = d.firmware.ecu;
  uint64_t at = now;
  uint32_t sent = 0;
  while (e.txOffset < e.tx.size()) {
    uint8_t pci[8] = {static_cast<uint8_t>(0x20 | e.txSequence)};
    size_t n = std::min<size_t>(7, e.tx.size() - e.txOffset);
    std::memcpy(pci + 1, e.tx.data() + e.txOffset, n);
    Emit(d, at, pci, 1 + n);
    e.txOffset += n;
    e.txSequence = static_cast<uint8_t>((e.txSequence + 1) & 0x0F);
    ++sent;
    if (e.txBlockSize != 0 && sent == e.txBlockSize) break;
    at += e.txStminMs;
  }
  e.txWaitFlowControl = e.txOffset < e.tx.size();
  if (!e.txWaitFlowControl) e.tx.clear();
  // The next answer may start once the last frame of this one is out.
  e.txFreeAt = at;
}

void StartAnswer(Device& d, const std::vector<uint8_t>& payload, uint64_t now) {
  Ecu& e = d.firmware.ecu;
  if (payload.size() <= 7) {
    uint8_t pci[8] = {static_cast<uint8_t>(payload.size())};
    std::memcpy(pci + 1, payload.data(), payload.size());
    Emit(d, now, pci, 1 + payload.size());
    e.txFreeAt = now;
    return;
  }
  e.tx = payload;
  e.tx.resize(std::min(e.tx.size(), kMaxPayload));
  uint8_t pci[8] = {static_cast<uint8_t>(0x10 | e.tx.size() >> 8),
                    static_cast<uint8_t>(e.tx.size() & 0xFF)};
  std::memcpy(pci + 2, e.tx.data(), 6);
  e.txOffset = 6;
  e.txSequence = 1;
  e.txWaitFlowControl = true;
  Emit(d, now, pci, 8);
}

std::vector<uint8_t> Negative(uint8_t sid, uint8_t nrc) {
  return {0x7F, sid, nrc};
}

bool Printable(const std::vector<uint8_t>& data) {
  return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

// The answers to one request: each with the delay after the request at which it goes out.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Serve(Ecu& e,
                                                             const std::vector<uint8_t>& req) {
  const uint8_t sid = req[0];
  auto one = [](std::vector<uint8_t> answer) {
    return std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{{0, std::move(answer)}};
  };
  const bool hasSub = sid == 0x10 || sid == 0x11 || sid == 0x19 || sid == 0x31 || sid == 0x3E;
  if (hasSub && req.size() < 2) return one(Negative(sid, 0x13));
  const bool suppress = hasSub && (req[1] & 0x80) != 0;
  const uint8_t sub = hasSub ? static_cast<uint8_t>(req[1] & 0x7F) : 0;
  auto positive = [&](std::vector<uint8_t> answer) {
    if (suppress) return std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{};
    return one(std::move(answer));
  };
  switch (sid) {
    case 0x10:  // DiagnosticSessionControl: P2 50 ms, P2* 5000 ms (in 10 ms)
      if (req.size() != 2) return one(Negative(sid, 0x13));
      if (sub < 1 || sub > 3) return one(Negative(sid, 0x12));
      e.session = sub;
      return positive({0x50, sub, 0x00, 0x32, 0x01, 0xF4});
    case 0x11:  // ECUReset
      if (req.size() != 2) return one(Negative(sid, 0x13));
      if (sub < 1 || sub > 3) return one(Negative(sid, 0x12));
      e.session = 1;
      return positive({0x51, sub});
    case 0x22: {  // ReadDataByIdentifier
      if (req.size() < 3 || req.size() % 2 != 1) return one(Negative(sid, 0x13));
      std::vector<uint8_t> answer{0x62};
      for (size_t i = 1; i + 1 < req.size(); i += 2) {
        uint16_t did = static_cast<uint16_t>(req[i] << 8 | req[i + 1]);
        PutBe16(answer, did);
        if (did == 0xF186) {
          answer.push_back(e.session);
          continue;
        }
        auto found = e.dids.find(did);
        if (found == e.dids.end()) return one(Negative(sid, 0x31));
        answer.insert(answer.end(), found->second.begin(), found->second.end());
      }
      if (answer.size() > kMaxPayload) return one(Negative(sid, 0x14));
      return one(answer);
    }
    case 0x2E: {  // WriteDataByIdentifier: F198 and F199, in a session other than the default
      if (req.size() < 4) return one(Negative(sid, 0x13));
      uint16_t did = static_cast<uint16_t>(req[1] << 8 | req[2]);
      if (did != 0xF198 && did != 0xF199) return one(Negative(sid, 0x31));
      if (e.session == 1) return one(Negative(sid, 0x7F));
      std::vector<uint8_t> data(req.begin() + 3, req.end());
      if (data.size() > 64 || !Printable(data)) return one(Negative(sid, 0x31));
      e.dids[did] = data;
      return one({0x6E, req[1], req[2]});
    }
    case 0x19: {  // ReadDTCInformation
      if (sub == 0x01 || sub == 0x02) {
        if (req.size() != 3) return one(Negative(sid, 0x13));
        uint8_t mask = req[2];
        std::vector<uint8_t> answer{0x59, sub, 0xFF};
        uint16_t count = 0;
        std::vector<uint8_t> records;
        for (const EcuDtc& dtc : e.dtcs) {
          if ((dtc.status & mask) == 0) continue;
          ++count;
          records.insert(records.end(),
                         {static_cast<uint8_t>(dtc.code >> 16), static_cast<uint8_t>(dtc.code >> 8),
                          static_cast<uint8_t>(dtc.code), dtc.status});
        }
        if (sub == 0x01) {
          answer.push_back(0x01);  // ISO 14229-1 DTC format
          PutBe16(answer, count);
        } else {
          answer.insert(answer.end(), records.begin(), records.end());
        }
        return positive(answer);
      }
      if (sub == 0x0A) {
        if (req.size() != 2) return one(Negative(sid, 0x13));
        std::vector<uint8_t> answer{0x59, 0x0A, 0xFF};
        for (const EcuDtc& dtc : e.dtcs) {
          answer.insert(answer.end(),
                        {static_cast<uint8_t>(dtc.code >> 16), static_cast<uint8_t>(dtc.code >> 8),
                         static_cast<uint8_t>(dtc.code), dtc.status});
        }
        return positive(answer);
      }
      return one(Negative(sid, 0x12));
    }
    case 0x14: {  // ClearDiagnosticInformation: all (FFFFFF) or one DTC
      if (req.size() != 4) return one(Negative(sid, 0x13));
      uint32_t group = static_cast<uint32_t>(req[1] << 16 | req[2] << 8 | req[3]);
      bool matched = false;
      for (EcuDtc& dtc : e.dtcs) {
        if (group == 0xFFFFFF || dtc.code == group) {
          dtc.status = 0;
          matched = true;
        }
      }
      if (!matched) return one(Negative(sid, 0x31));
      return one({0x54});
    }
    case 0x31: {  // RoutineControl: 0203 answers at once, FF00 after "response pending"
      if (req.size() < 4) return one(Negative(sid, 0x13));
      uint16_t routine = static_cast<uint16_t>(req[2] << 8 | req[3]);
      if (sub < 1 || sub > 3) return one(Negative(sid, 0x12));
      if (routine == 0x0203) {
        if (sub == 0x01) {
          e.routineRunning = true;
          return positive({0x71, 0x01, 0x02, 0x03, 0x00});
        }
        if (!e.routineRunning && sub == 0x02) return one(Negative(sid, 0x24));
        if (sub == 0x02) {
          e.routineRunning = false;
          return positive({0x71, 0x02, 0x02, 0x03});
        }
        return positive({0x71, 0x03, 0x02, 0x03, static_cast<uint8_t>(e.routineRunning ? 1 : 0)});
      }
      if (routine == 0xFF00 && sub == 0x01) {
        // After "response pending" the answer comes even when it was suppressed.
        return {{0, Negative(sid, 0x78)}, {e.slowMs, {0x71, 0x01, 0xFF, 0x00, 0x00}}};
      }
      return one(Negative(sid, 0x31));
    }
    case 0x3E:  // TesterPresent
      if (req.size() != 2) return one(Negative(sid, 0x13));
      if (sub != 0) return one(Negative(sid, 0x12));
      ++e.testerPresents;
      return positive({0x7E, 0x00});
    default:
      return one(Negative(sid, 0x11));
  }
}

void Request(Device& d, const std::vector<uint8_t>& request, uint64_t now) {
  Ecu& e = d.firmware.ecu;
  ++e.requests;
  for (auto& [delay, answer] : Serve(e, request)) {
    e.answers.push_back({now + delay, std::move(answer)});
  }
  WakeClock();
  EcuAdvance(d, now);
}

void FlowControl(Device& d, uint64_t now) {
  Ecu& e = d.firmware.ecu;
  uint8_t pci[3] = {0x30, e.blockSize, e.stmin};
  Emit(d, now, pci, sizeof pci);
}

}  // namespace

void EcuReset(Ecu& e) {
  uint8_t blockSize = e.blockSize, stmin = e.stmin;
  uint32_t slowMs = e.slowMs;
  bool active = e.active;
  e = Ecu{};
  e.active = active;
  e.blockSize = blockSize;
  e.stmin = stmin;
  e.slowMs = slowMs;
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
  e.dids[0xF190] = text("QLSIM000000000001");
  e.dids[0xF18C] = text("ECU-QL000001");
  e.dids[0xF187] = text("QL-380-0001");
  e.dids[0xF189] = text("1.0.0");
  e.dids[0xF198] = text("TESTER0");
  e.dids[0x0100] = {0x01, 0x02, 0x03, 0x04};
  // A long one: 300 bytes, for segmented answers with several blocks.
  std::vector<uint8_t> counting(300);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  e.dids[0x0200] = counting;
  // The longest a response carries: 62 03 00 and 4092 bytes make 4095.
  std::vector<uint8_t> longest(4092);
  for (size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<uint8_t>(i * 7);
  e.dids[0x0300] = longest;
  e.dtcs = {{0x012300, 0x09}, {0x045600, 0x24}, {0xC10000, 0x2F}, {0x9A0B00, 0x00}};
}

bool EcuFromEnvironment(Ecu& e) {
  const char* env = std::getenv("QLSIM_ECU");
  if (env == nullptr || *env == '\0' || std::strcmp(env, "0") == 0) return false;
  e.active = true;
  e.blockSize = 0;
  e.stmin = 0;
  e.slowMs = 300;
  if (std::strcmp(env, "1") == 0) return true;
  // bs=N,stmin=N|F1..F9,slow=MS in any order and number.
  std::string text = env;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item =
        text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    char* end = nullptr;
    unsigned long number = std::strtoul(value.c_str(), &end, 10);
    bool numeric = !value.empty() && end != nullptr && *end == '\0';
    if (key == "bs" && numeric && number <= 255) {
      e.blockSize = static_cast<uint8_t>(number);
    } else if (key == "stmin" && numeric && number <= 127) {
      e.stmin = static_cast<uint8_t>(number);
    } else if (key == "stmin" && value.size() == 2 && (value[0] == 'F' || value[0] == 'f') &&
               value[1] >= '1' && value[1] <= '9') {
      e.stmin = static_cast<uint8_t>(0xF0 + (value[1] - '0'));
    } else if (key == "slow" && numeric && number <= 600000) {
      e.slowMs = static_cast<uint32_t>(number);
    } else {
      std::fprintf(stderr,
                   "qlsim: QLSIM_ECU=\"%s\" ignored (expected 1, or bs=N,stmin=N|F1..F9,slow=MS)\n",
                   env);
      e.active = false;
      return false;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

void EcuFrame(Device& d, uint32_t id, uint8_t dlc, const uint8_t* data) {
  Ecu& e = d.firmware.ecu;
  if (!e.active || id != kRequestId || dlc == 0) return;
  const uint64_t now = NowMs();
  size_t n = std::min<size_t>(dlc, 8);
  uint8_t type = data[0] >> 4;
  if (type == 0) {
    size_t length = data[0] & 0x0F;
    if (length == 0 || length > 7 || length > n - 1) return;
    e.rxBusy = false;
    Request(d, std::vector<uint8_t>(data + 1, data + 1 + length), now);
  } else if (type == 1 && n == 8) {
    size_t length = static_cast<size_t>(data[0] & 0x0F) << 8 | data[1];
    if (length < 8) return;
    e.rx.assign(data + 2, data + 8);
    e.rxExpected = length;
    e.rxSequence = 1;
    e.rxBlock = 0;
    e.rxBusy = true;
    FlowControl(d, now);
  } else if (type == 2 && e.rxBusy) {
    if ((data[0] & 0x0F) != e.rxSequence) {
      e.rxBusy = false;  // the transfer is lost; the tester times out
      return;
    }
    size_t take = std::min(e.rxExpected - e.rx.size(), n - 1);
    e.rx.insert(e.rx.end(), data + 1, data + 1 + take);
    e.rxSequence = static_cast<uint8_t>((e.rxSequence + 1) & 0x0F);
    if (e.rx.size() == e.rxExpected) {
      e.rxBusy = false;
      Request(d, e.rx, now);
      return;
    }
    if (e.blockSize != 0 && ++e.rxBlock == e.blockSize) {
      e.rxBlock = 0;
      FlowControl(d, now);
    }
  } else if (type == 3 && e.txWaitFlowControl && n >= 3) {
    uint8_t status = data[0] & 0x0F;
    if (status == 1) return;  // wait: the next flow control follows
    if (status != 0) {        // overflow or invalid: the answer is dropped
      e.txWaitFlowControl = false;
      e.tx.clear();
      return;
    }
    e.txBlockSize = data[1];
    e.txStminMs = StminMs(data[2]);
    SendBlock(d, now);
  }
}

uint64_t EcuNextDue(const Device& d) {
  const Ecu& e = d.firmware.ecu;
  if (!e.active || e.answers.empty() || e.txWaitFlowControl) return UINT64_MAX;
  uint64_t next = UINT64_MAX;
  for (const auto& answer : e.answers) next = std::min(next, answer.first);
  return std::max(next, e.txFreeAt);
}

void EcuAdvance(Device& d, uint64_t now) {
  Ecu& e = d.firmware.ecu;
  // One answer at a time, in the order they fall due; a segmented one holds the next back.
  while (e.active && !e.answers.empty() && !e.txWaitFlowControl && e.txFreeAt <= now) {
    auto first = std::min_element(e.answers.begin(), e.answers.end(),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    if (first->first > now) return;
    std::vector<uint8_t> answer = std::move(first->second);
    e.answers.erase(first);
    StartAnswer(d, answer, now);
  }
}

}  // namespace qlsim
