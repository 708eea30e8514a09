#include "diag_json.h"

#include <cstdio>
#include <vector>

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

// One object's members in the order they are added; values are JSON text already.
class Object {
 public:
  Object& Raw(std::string_view key, const std::string& json) {
    text_ += text_.empty() ? "{" : ",";
    text_ += JsonString(key);
    text_ += ':';
    text_ += json;
    return *this;
  }
  Object& Text(std::string_view key, std::string_view value) { return Raw(key, JsonString(value)); }
  Object& Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }
  Object& Number(std::string_view key, uint64_t value) { return Raw(key, std::to_string(value)); }
  std::string Done() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

std::string Array(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    text += items[i];
  }
  return text + "]";
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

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

std::string UdsJson(const uds::Message& message) {
  Object json;
  if (message.service.empty()) {
    json.Raw("service", "null");
  } else {
    json.Text("service", message.service);
  }
  json.Text("sid", Hex(message.sid, 2));
  json.Bool("request", message.request);
  json.Bool("negative", message.negative);
  if (message.subFunction) json.Text("subFunction", Hex(*message.subFunction, 2));
  if (message.suppressPositive) json.Bool("suppressPositive", true);
  if (message.nrc) {
    json.Text("nrc", Hex(*message.nrc, 2));
    json.Text("nrcName", uds::NrcName(*message.nrc));
  }
  if (!message.dids.empty()) {
    std::vector<std::string> dids;
    for (const uds::DidValue& did : message.dids) {
      Object entry;
      entry.Text("did", Hex(did.did, 4));
      if (did.name.empty()) {
        entry.Raw("name", "null");
      } else {
        entry.Text("name", did.name);
      }
      if (!message.request || !did.data.empty()) entry.Text("data", HexText(did.data));
      if (did.ascii) entry.Text("ascii", *did.ascii);
      dids.push_back(entry.Done());
    }
    json.Raw("dids", Array(dids));
  }
  if (message.statusMask) json.Text("statusMask", Hex(*message.statusMask, 2));
  if (message.dtcCount) json.Number("count", *message.dtcCount);
  if (!message.dtcs.empty() || (!message.request && message.statusMask && !message.dtcCount)) {
    std::vector<std::string> dtcs;
    for (const uds::Dtc& dtc : message.dtcs) {
      std::vector<std::string> bits;
      for (const std::string& name : uds::DtcStatusNames(dtc.status)) {
        bits.push_back(JsonString(name));
      }
      dtcs.push_back(Object()
                         .Text("code", uds::DtcText(dtc.code))
                         .Text("dtc", Hex(dtc.code, 6))
                         .Text("status", Hex(dtc.status, 2))
                         .Raw("statusBits", Array(bits))
                         .Done());
    }
    json.Raw("dtcs", Array(dtcs));
  }
  if (message.routine) json.Text("routine", Hex(*message.routine, 4));
  if (message.group) json.Text("group", Hex(*message.group, 6));
  if (!message.data.empty()) json.Text("data", HexText(message.data));
  if (!message.malformed.empty()) json.Text("malformed", message.malformed);
  json.Text("text", uds::Describe(message));
  return json.Done();
}

std::string WatchedJson(const isotp::Reassembler::Message& message) {
  Object json;
  json.Raw("time", Seconds(message.micros));
  json.Text("from", isotp::IdText(message.from));
  json.Text("to", isotp::IdText(message.to));
  json.Text("direction", message.request ? "request" : "response");
  if (!message.error.empty()) {
    json.Text("error", message.error);
    return json.Done();
  }
  json.Number("length", message.payload.size());
  json.Text("data", HexText(message.payload));
  json.Raw("uds", UdsJson(uds::Decode(message.payload)));
  return json.Done();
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
  line += ' ';
  line += uds::Describe(uds::Decode(message.payload));
  return line;
}

}  // namespace qlcli::diag
