#include "uds.h"

#include <algorithm>
#include <cstdio>

namespace qlcli::uds {
namespace {

struct Named {
  uint16_t value;
  const char* name;
};

constexpr Named kServices[] = {
    {0x10, "DiagnosticSessionControl"},
    {0x11, "ECUReset"},
    {0x14, "ClearDiagnosticInformation"},
    {0x19, "ReadDTCInformation"},
    {0x22, "ReadDataByIdentifier"},
    {0x23, "ReadMemoryByAddress"},
    {0x24, "ReadScalingDataByIdentifier"},
    {0x27, "SecurityAccess"},
    {0x28, "CommunicationControl"},
    {0x29, "Authentication"},
    {0x2A, "ReadDataByPeriodicIdentifier"},
    {0x2C, "DynamicallyDefineDataIdentifier"},
    {0x2E, "WriteDataByIdentifier"},
    {0x2F, "InputOutputControlByIdentifier"},
    {0x31, "RoutineControl"},
    {0x34, "RequestDownload"},
    {0x35, "RequestUpload"},
    {0x36, "TransferData"},
    {0x37, "RequestTransferExit"},
    {0x38, "RequestFileTransfer"},
    {0x3D, "WriteMemoryByAddress"},
    {0x3E, "TesterPresent"},
    {0x83, "AccessTimingParameter"},
    {0x84, "SecuredDataTransmission"},
    {0x85, "ControlDTCSetting"},
    {0x86, "ResponseOnEvent"},
    {0x87, "LinkControl"},
};

constexpr Named kNrcs[] = {
    {0x10, "generalReject"},
    {0x11, "serviceNotSupported"},
    {0x12, "subFunctionNotSupported"},
    {0x13, "incorrectMessageLengthOrInvalidFormat"},
    {0x14, "responseTooLong"},
    {0x21, "busyRepeatRequest"},
    {0x22, "conditionsNotCorrect"},
    {0x24, "requestSequenceError"},
    {0x25, "noResponseFromSubnetComponent"},
    {0x26, "failurePreventsExecutionOfRequestedAction"},
    {0x31, "requestOutOfRange"},
    {0x33, "securityAccessDenied"},
    {0x34, "authenticationRequired"},
    {0x35, "invalidKey"},
    {0x36, "exceededNumberOfAttempts"},
    {0x37, "requiredTimeDelayNotExpired"},
    {0x70, "uploadDownloadNotAccepted"},
    {0x71, "transferDataSuspended"},
    {0x72, "generalProgrammingFailure"},
    {0x73, "wrongBlockSequenceCounter"},
    {0x78, "requestCorrectlyReceivedResponsePending"},
    {0x7E, "subFunctionNotSupportedInActiveSession"},
    {0x7F, "serviceNotSupportedInActiveSession"},
    {0x81, "rpmTooHigh"},
    {0x82, "rpmTooLow"},
    {0x83, "engineIsRunning"},
    {0x84, "engineIsNotRunning"},
    {0x85, "engineRunTimeTooLow"},
    {0x86, "temperatureTooHigh"},
    {0x87, "temperatureTooLow"},
    {0x88, "vehicleSpeedTooHigh"},
    {0x89, "vehicleSpeedTooLow"},
    {0x8A, "throttlePedalTooHigh"},
    {0x8B, "throttlePedalTooLow"},
    {0x8C, "transmissionRangeNotInNeutral"},
    {0x8D, "transmissionRangeNotInGear"},
    {0x8F, "brakeSwitchesNotClosed"},
    {0x90, "shifterLeverNotInPark"},
    {0x91, "torqueConverterClutchLocked"},
    {0x92, "voltageTooHigh"},
    {0x93, "voltageTooLow"},
};

constexpr Named kDids[] = {
    {0xF180, "boot software identification"},
    {0xF181, "application software identification"},
    {0xF182, "application data identification"},
    {0xF183, "boot software fingerprint"},
    {0xF184, "application software fingerprint"},
    {0xF185, "application data fingerprint"},
    {0xF186, "active diagnostic session"},
    {0xF187, "spare part number"},
    {0xF188, "ECU software number"},
    {0xF189, "ECU software version"},
    {0xF18A, "system supplier"},
    {0xF18B, "ECU manufacturing date"},
    {0xF18C, "ECU serial number"},
    {0xF18D, "supported functional units"},
    {0xF18E, "kit assembly part number"},
    {0xF190, "VIN"},
    {0xF191, "ECU hardware number"},
    {0xF192, "supplier ECU hardware number"},
    {0xF193, "supplier ECU hardware version"},
    {0xF194, "supplier ECU software number"},
    {0xF195, "supplier ECU software version"},
    {0xF196, "exhaust regulation type approval number"},
    {0xF197, "system name or engine type"},
    {0xF198, "repair shop code or tester serial number"},
    {0xF199, "programming date"},
    {0xF19D, "ECU installation date"},
    {0xF19E, "ODX file"},
};

constexpr const char* kStatusBits[8] = {
    "testFailed",
    "testFailedThisOperationCycle",
    "pendingDTC",
    "confirmedDTC",
    "testNotCompletedSinceLastClear",
    "testFailedSinceLastClear",
    "testNotCompletedThisOperationCycle",
    "warningIndicatorRequested",
};

template <std::size_t N>
const char* Lookup(const Named (&table)[N], uint16_t value) {
  for (const Named& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return nullptr;
}

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += Hex(byte, 2);
  }
  return text;
}

std::optional<std::string> AsciiOf(std::span<const uint8_t> bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && (bytes[end - 1] == 0 || bytes[end - 1] == ' ')) --end;
  if (end == 0) return std::nullopt;
  for (std::size_t i = 0; i < end; ++i) {
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

DidValue MakeDid(uint16_t did, std::span<const uint8_t> data) {
  DidValue value;
  value.did = did;
  value.name = DidName(did);
  value.data.assign(data.begin(), data.end());
  value.ascii = AsciiOf(data);
  return value;
}

uint16_t Be16(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void Rest(Message& message, std::span<const uint8_t> bytes, std::size_t from) {
  if (from < bytes.size())
    message.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

void TakeSubFunction(Message& message, std::span<const uint8_t> bytes) {
  if (!HasSubFunction(message.sid) || bytes.size() < 2) return;
  message.subFunction = bytes[1] & 0x7F;
  message.suppressPositive = message.request && (bytes[1] & kSuppressPositive) != 0;
}

// ReadDTCInformation's records after the availability mask: three DTC bytes and a status.
void TakeDtcRecords(Message& message, std::span<const uint8_t> bytes, std::size_t at) {
  while (at + 4 <= bytes.size()) {
    message.dtcs.push_back(
        {static_cast<uint32_t>(bytes[at] << 16 | bytes[at + 1] << 8 | bytes[at + 2]),
         bytes[at + 3]});
    at += 4;
  }
  if (at < bytes.size()) message.malformed = "a DTC record is cut short";
}

}  // namespace

std::string ServiceName(uint8_t sid) {
  if (sid >= 0x50 && sid < 0x80 && sid != kNegativeResponse) sid = static_cast<uint8_t>(sid - 0x40);
  if (sid >= 0xC3) sid = static_cast<uint8_t>(sid - 0x40);
  const char* name = Lookup(kServices, sid);
  return name ? name : "";
}

std::string NrcName(uint8_t nrc) {
  const char* name = Lookup(kNrcs, nrc);
  return name ? name : "NRC 0x" + Hex(nrc, 2);
}

std::string DidName(uint16_t did) {
  const char* name = Lookup(kDids, did);
  return name ? name : "";
}

bool HasSubFunction(uint8_t sid) {
  switch (sid) {
    case 0x10:
    case 0x11:
    case 0x19:
    case 0x27:
    case 0x28:
    case 0x29:
    case 0x31:
    case 0x3E:
    case 0x83:
    case 0x85:
    case 0x86:
    case 0x87:
      return true;
    default:
      return false;
  }
}

std::string DtcText(uint32_t dtc) {
  static constexpr char kSystems[] = {'P', 'C', 'B', 'U'};
  uint32_t high = dtc >> 8 & 0xFFFF;
  std::string text(1, kSystems[high >> 14]);
  text += static_cast<char>('0' + (high >> 12 & 3));
  text += Hex(high & 0xFFF, 3);
  if ((dtc & 0xFF) != 0) {
    text += '-';
    text += Hex(dtc & 0xFF, 2);
  }
  return text;
}

std::vector<std::string> DtcStatusNames(uint8_t status) {
  std::vector<std::string> names;
  for (int bit = 0; bit < 8; ++bit) {
    if (status & (1u << bit)) names.emplace_back(kStatusBits[bit]);
  }
  return names;
}

std::string DtcStatusText(uint8_t status) {
  std::string text;
  for (const std::string& name : DtcStatusNames(status)) text += (text.empty() ? "" : " ") + name;
  return text;
}

Message DecodeRequest(std::span<const uint8_t> bytes) {
  Message message;
  message.request = true;
  if (bytes.empty()) {
    message.malformed = "no bytes";
    return message;
  }
  message.sid = bytes[0];
  message.service = ServiceName(message.sid);
  TakeSubFunction(message, bytes);
  switch (message.sid) {
    case 0x10:
    case 0x11:
    case 0x3E:
      Rest(message, bytes, 2);
      break;
    case 0x14:
      if (bytes.size() >= 4) {
        message.group = static_cast<uint32_t>(bytes[1] << 16 | bytes[2] << 8 | bytes[3]);
      } else {
        message.malformed = "the DTC group needs three bytes";
      }
      Rest(message, bytes, 4);
      break;
    case 0x19:
      if (bytes.size() >= 3 && (message.subFunction == 0x01 || message.subFunction == 0x02)) {
        message.statusMask = bytes[2];
        Rest(message, bytes, 3);
      } else {
        Rest(message, bytes, 2);
      }
      break;
    case 0x22: {
      std::size_t at = 1;
      for (; at + 2 <= bytes.size(); at += 2) message.dids.push_back(MakeDid(Be16(bytes, at), {}));
      if (at < bytes.size() || message.dids.empty()) message.malformed = "DIDs are two bytes each";
      break;
    }
    case 0x2E:
      if (bytes.size() >= 3) {
        message.dids.push_back(MakeDid(Be16(bytes, 1), bytes.subspan(3)));
      } else {
        message.malformed = "the DID needs two bytes";
      }
      break;
    case 0x31:
      if (bytes.size() >= 4) {
        message.routine = Be16(bytes, 2);
        Rest(message, bytes, 4);
      } else {
        message.malformed = "the routine needs a sub-function and two bytes";
      }
      break;
    default:
      Rest(message, bytes, HasSubFunction(message.sid) ? 2 : 1);
      break;
  }
  return message;
}

Message DecodeResponse(std::span<const uint8_t> bytes, std::span<const uint8_t> request) {
  Message message;
  if (bytes.empty()) {
    message.malformed = "no bytes";
    return message;
  }
  if (bytes[0] == kNegativeResponse) {
    message.negative = true;
    if (bytes.size() < 3) {
      message.malformed = "a negative response has three bytes";
      if (bytes.size() == 2) message.sid = bytes[1];
      message.service = ServiceName(message.sid);
      return message;
    }
    message.sid = bytes[1];
    message.service = ServiceName(message.sid);
    message.nrc = bytes[2];
    Rest(message, bytes, 3);
    return message;
  }
  message.sid = static_cast<uint8_t>(bytes[0] - 0x40);
  message.service = ServiceName(message.sid);
  TakeSubFunction(message, bytes);
  switch (message.sid) {
    case 0x10:
    case 0x11:
    case 0x3E:
      Rest(message, bytes, 2);
      break;
    case 0x19:
      if (message.subFunction == 0x01 && bytes.size() >= 6) {
        message.statusMask = bytes[2];
        message.dtcCount = Be16(bytes, 4);
        Rest(message, bytes, 6);
      } else if ((message.subFunction == 0x02 || message.subFunction == 0x0A) &&
                 bytes.size() >= 3) {
        message.statusMask = bytes[2];
        TakeDtcRecords(message, bytes, 3);
      } else {
        Rest(message, bytes, 2);
      }
      break;
    case 0x22: {
      // The data of each DID runs to the next DID asked for; without the request, one DID
      // takes everything.
      std::vector<uint16_t> asked;
      if (request.size() >= 3 && request[0] == 0x22) {
        for (std::size_t at = 1; at + 2 <= request.size(); at += 2)
          asked.push_back(Be16(request, at));
      }
      std::size_t at = 1;
      std::size_t next = 0;
      while (at + 2 <= bytes.size()) {
        uint16_t did = Be16(bytes, at);
        std::size_t end = bytes.size();
        if (next < asked.size() && asked[next] == did) {
          ++next;
          if (next < asked.size()) {
            for (std::size_t probe = at + 2; probe + 2 <= bytes.size(); ++probe) {
              if (Be16(bytes, probe) == asked[next]) {
                end = probe;
                break;
              }
            }
          }
        }
        message.dids.push_back(MakeDid(did, bytes.subspan(at + 2, end - at - 2)));
        at = end;
      }
      if (message.dids.empty()) message.malformed = "no DID in the response";
      break;
    }
    case 0x2E:
      if (bytes.size() >= 3) {
        message.dids.push_back(MakeDid(Be16(bytes, 1), {}));
        Rest(message, bytes, 3);
      } else {
        message.malformed = "the DID needs two bytes";
      }
      break;
    case 0x31:
      if (bytes.size() >= 4) {
        message.routine = Be16(bytes, 2);
        Rest(message, bytes, 4);
      } else {
        message.malformed = "the routine needs a sub-function and two bytes";
      }
      break;
    default:
      Rest(message, bytes, HasSubFunction(message.sid) ? 2 : 1);
      break;
  }
  return message;
}

Message Decode(std::span<const uint8_t> bytes) {
  if (!bytes.empty() && (bytes[0] == kNegativeResponse || (bytes[0] & 0x40) != 0)) {
    return DecodeResponse(bytes);
  }
  return DecodeRequest(bytes);
}

std::string Describe(const Message& message) {
  std::string service =
      message.service.empty() ? "service 0x" + Hex(message.sid, 2) : message.service;
  if (message.negative) {
    std::string text = "negative response to " + service;
    if (message.nrc) text += ": " + NrcName(*message.nrc) + " (0x" + Hex(*message.nrc, 2) + ")";
    if (!message.malformed.empty()) text += " (" + message.malformed + ")";
    return text;
  }
  std::string text = message.request ? service : service + " response";
  if (message.subFunction) text += " " + Hex(*message.subFunction, 2);
  if (message.suppressPositive) text += " (no positive response)";
  if (message.group) text += " group " + Hex(*message.group, 6);
  if (message.routine) text += " routine " + Hex(*message.routine, 4);
  if (message.statusMask) text += " mask " + Hex(*message.statusMask, 2);
  if (message.dtcCount) text += " count " + std::to_string(*message.dtcCount);
  for (const DidValue& did : message.dids) {
    text += ' ';
    text += Hex(did.did, 4);
    if (!did.name.empty()) text += " " + did.name;
    if (did.ascii) {
      text += " \"" + *did.ascii + "\"";
    } else if (!did.data.empty()) {
      text += ' ';
      text += HexBytes(did.data);
    }
  }
  for (const Dtc& dtc : message.dtcs) {
    text += ' ';
    text += DtcText(dtc.code);
    text += " [" + DtcStatusText(dtc.status) + "]";
  }
  if (!message.data.empty()) {
    text += ' ';
    text += HexBytes(message.data);
  }
  if (!message.malformed.empty()) text += " (malformed: " + message.malformed + ")";
  return text;
}

// ---- Client ------------------------------------------------------------------------------

void Client::KeepAlive() {
  if (timing_.testerPresentMs == 0) return;
  isotp::Clock& clock = link_.GetClock();
  int64_t now = clock.NowMicros();
  if (now < nextTesterPresent_) return;
  static constexpr uint8_t kTesterPresent[] = {0x3E, kSuppressPositive};
  link_.Send(kTesterPresent);
  nextTesterPresent_ = now + static_cast<int64_t>(timing_.testerPresentMs) * 1000;
}

Reply Client::Request(std::span<const uint8_t> request) {
  Reply reply;
  if (request.empty()) {
    reply.error = "an empty request";
    return reply;
  }
  isotp::Clock& clock = link_.GetClock();
  if (timing_.testerPresentMs != 0 && nextTesterPresent_ == 0) {
    nextTesterPresent_ = clock.NowMicros() + static_cast<int64_t>(timing_.testerPresentMs) * 1000;
  }
  if (std::string error = link_.Send(request); !error.empty()) {
    reply.error = "the request did not go out: " + error;
    return reply;
  }
  uint8_t sid = request[0];
  bool suppressed =
      HasSubFunction(sid) && request.size() >= 2 && (request[1] & kSuppressPositive) != 0;
  // P2 runs from the end of the request; each "response pending" starts P2*.
  int64_t deadline = clock.NowMicros() + static_cast<int64_t>(timing_.p2Ms) * 1000;
  for (;;) {
    int64_t until = deadline;
    if (timing_.testerPresentMs != 0) until = std::min(until, nextTesterPresent_);
    std::optional<isotp::Receiver::Result> result = link_.Receive(until);
    if (!result) {
      if (clock.NowMicros() >= deadline) {
        if (suppressed && reply.pending == 0) return reply;  // no news is good news
        reply.error = reply.pending == 0
                          ? "no response within " + std::to_string(timing_.p2Ms) + " ms (P2)"
                          : "no response within " + std::to_string(timing_.p2StarMs) +
                                " ms after \"response pending\" (P2*)";
        return reply;
      }
      KeepAlive();
      continue;
    }
    if (!result->error.empty()) {
      reply.error = "the response did not arrive whole: " + result->error;
      return reply;
    }
    const std::vector<uint8_t>& bytes = result->payload;
    if (bytes.size() >= 3 && bytes[0] == kNegativeResponse && bytes[1] == sid &&
        bytes[2] == kResponsePending) {
      if (++reply.pending > timing_.maxPending) {
        reply.error = "more than " + std::to_string(timing_.maxPending) +
                      " \"response pending\" answers and no response";
        return reply;
      }
      deadline = clock.NowMicros() + static_cast<int64_t>(timing_.p2StarMs) * 1000;
      continue;
    }
    bool ours = (!bytes.empty() && bytes[0] == static_cast<uint8_t>(sid + 0x40)) ||
                (bytes.size() >= 2 && bytes[0] == kNegativeResponse && bytes[1] == sid);
    if (!ours) continue;  // an answer to something else (a tester present's refusal)
    reply.response = bytes;
    return reply;
  }
}

}  // namespace qlcli::uds
