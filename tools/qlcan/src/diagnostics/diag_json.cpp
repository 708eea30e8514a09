#include "diag_json.h"

#include <cstdio>

namespace qlcli::diag {
namespace {

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}

std::string Seconds(int64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(micros / 1000000),
                static_cast<long long>(micros % 1000000));
  return text;
}

}  // namespace

std::string HexText(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t byte : bytes) text += Hex(byte, 2);
  return text;
}

std::string SpacedHex(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    text += Hex(byte, 2);
    text += ' ';
  }
  return text;
}

Json UdsJson(const uds::Message& message) {
  Json json;
  json["service"] = message.service.empty() ? Json() : Json(message.service);
  json["sid"] = Hex(message.sid, 2);
  json["request"] = message.request;
  json["negative"] = message.negative;
  if (message.subFunction) json["subFunction"] = Hex(*message.subFunction, 2);
  if (message.suppressPositive) json["suppressPositive"] = true;
  if (message.nrc) {
    json["nrc"] = Hex(*message.nrc, 2);
    json["nrcName"] = uds::NrcName(*message.nrc);
  }
  if (!message.dids.empty()) {
    Json dids = Json::array();
    for (const uds::DidValue& did : message.dids) {
      Json entry{{"did", Hex(did.did, 4)}, {"name", did.name.empty() ? Json() : Json(did.name)}};
      if (!message.request || !did.data.empty()) entry["data"] = HexText(did.data);
      if (did.ascii) entry["ascii"] = *did.ascii;
      dids.push_back(entry);
    }
    json["dids"] = dids;
  }
  if (message.statusMask) json["statusMask"] = Hex(*message.statusMask, 2);
  if (message.dtcCount) json["count"] = *message.dtcCount;
  if (!message.dtcs.empty() || (!message.request && message.statusMask && !message.dtcCount)) {
    Json dtcs = Json::array();
    for (const uds::Dtc& dtc : message.dtcs) {
      dtcs.push_back({{"code", uds::DtcText(dtc.code)},
                      {"dtc", Hex(dtc.code, 6)},
                      {"status", Hex(dtc.status, 2)},
                      {"statusBits", uds::DtcStatusNames(dtc.status)}});
    }
    json["dtcs"] = dtcs;
  }
  if (message.routine) json["routine"] = Hex(*message.routine, 4);
  if (message.group) json["group"] = Hex(*message.group, 6);
  if (!message.data.empty()) json["data"] = HexText(message.data);
  if (!message.malformed.empty()) json["malformed"] = message.malformed;
  json["text"] = uds::Describe(message);
  return json;
}

Json WatchedJson(const isotp::Reassembler::Message& message) {
  Json json;
  json["time"] = static_cast<double>(message.micros) / 1e6;
  json["from"] = isotp::IdText(message.from);
  json["to"] = isotp::IdText(message.to);
  json["direction"] = message.request ? "request" : "response";
  if (!message.error.empty()) {
    json["error"] = message.error;
    return json;
  }
  json["length"] = message.payload.size();
  json["data"] = HexText(message.payload);
  json["uds"] = UdsJson(uds::Decode(message.payload));
  return json;
}

std::string WatchedLine(const isotp::Reassembler::Message& message) {
  std::string line = "(";
  line += Seconds(message.micros);
  line += ") ";
  line += isotp::IdText(message.from);
  line += " > ";
  line += isotp::IdText(message.to);
  if (!message.error.empty()) return line + " error: " + message.error;
  line += " [";
  line += std::to_string(message.payload.size());
  line += "] ";
  line += SpacedHex(message.payload);
  uds::Message decoded = uds::Decode(message.payload);
  line += ' ';
  line += uds::Describe(decoded);
  return line;
}

}  // namespace qlcli::diag
