// UDS (ISO 14229-1): the names of services, negative response codes and common data
// identifiers; DTCs as P0123-style codes; the decoding of requests and responses for printing;
// and a client that sends a request over an ISO-TP link and waits for its response as the
// timing rules say (P2, P2* after "response pending").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "isotp.h"

namespace qlcli::uds {

inline constexpr uint8_t kNegativeResponse = 0x7F;
inline constexpr uint8_t kResponsePending = 0x78;
inline constexpr uint8_t kSuppressPositive = 0x80;

// "ReadDataByIdentifier"; empty for an unknown service. Response identifiers (request + 0x40)
// name their service too.
std::string ServiceName(uint8_t sid);
// "requestOutOfRange"; "NRC 0xNN" for one not in the standard's list.
std::string NrcName(uint8_t nrc);
// "VIN" for F190; empty for one not in the list.
std::string DidName(uint16_t did);
// Whether the service's first parameter byte is a sub-function (with the suppress bit).
bool HasSubFunction(uint8_t sid);

// A DTC of three bytes: "P0123", and "-1A" after it when the failure-type byte is not 0.
std::string DtcText(uint32_t dtc);
// The status byte's bits by name: "testFailed confirmedDTC"; empty for 0.
std::string DtcStatusText(uint8_t status);
std::vector<std::string> DtcStatusNames(uint8_t status);

struct DidValue {
  uint16_t did = 0;
  std::string name;
  std::vector<uint8_t> data;
  std::optional<std::string> ascii;  // when every byte is printable text (trailing NULs and
                                     // spaces dropped)
};

struct Dtc {
  uint32_t code = 0;  // the three bytes
  uint8_t status = 0;
};

// A request or response taken apart.
struct Message {
  bool request = false;
  bool negative = false;
  uint8_t sid = 0;  // the request's service identifier (for a response too)
  std::string service;
  std::optional<uint8_t> subFunction;  // without the suppress bit
  bool suppressPositive = false;
  std::optional<uint8_t> nrc;
  std::vector<DidValue> dids;
  std::vector<Dtc> dtcs;
  std::optional<uint8_t> statusMask;  // DTC reports: the mask asked for, or available
  std::optional<uint16_t> dtcCount;
  std::optional<uint16_t> routine;
  std::optional<uint32_t> group;  // ClearDiagnosticInformation
  std::vector<uint8_t> data;      // what is left after the fields above
  std::string malformed;          // why the bytes do not make up the message, if they do not
};

// `request`, when known, splits a response holding several DIDs at the next DID asked for.
Message DecodeRequest(std::span<const uint8_t> bytes);
Message DecodeResponse(std::span<const uint8_t> bytes, std::span<const uint8_t> request = {});
// Requests and responses told apart by their first byte (responses have bit 6 set or are 0x7F).
Message Decode(std::span<const uint8_t> bytes);
// One line: "ReadDataByIdentifier F190 VIN \"WVWZZZ1JZXW000001\"", "negative response to
// ReadDataByIdentifier: requestOutOfRange (0x31)".
std::string Describe(const Message& message);

// ---- The client --------------------------------------------------------------------------

struct Timing {
  uint32_t p2Ms = 50;
  uint32_t p2StarMs = 5000;
  // 0x3E 0x80 sent this often while a request waits; 0: never.
  uint32_t testerPresentMs = 0;
  // "Response pending" answers taken for one request before it fails: bounds the wait.
  uint32_t maxPending = 100;
};

struct Reply {
  std::vector<uint8_t> response;  // empty when no response came and none was due
  uint32_t pending = 0;           // "response pending" answers before it
  std::string error;              // the request failed: no response, a transfer error
};

class Client {
 public:
  Client(isotp::Link& link, const Timing& timing) : link_(link), timing_(timing) {}

  // Sends `request` and waits for its response; with the suppress bit set, for a negative
  // response within P2 (none: an empty, successful reply).
  Reply Request(std::span<const uint8_t> request);
  // Sends 0x3E 0x80 when it is due.
  void KeepAlive();

 private:
  isotp::Link& link_;
  Timing timing_;
  int64_t nextTesterPresent_ = 0;
};

}  // namespace qlcli::uds
