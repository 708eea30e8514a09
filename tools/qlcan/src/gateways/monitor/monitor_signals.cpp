#include "monitor_signals.h"

#include <algorithm>

#include "dbc/dbc.h"
#include "escape_text.h"

namespace qlcli::monitor {

using nlohmann::json;

// Both are defined here because the header only declares dbc::Database, and unique_ptr needs the
// complete type to destroy it.
Signals::Signals() = default;
Signals::~Signals() = default;

Signals::Parsed Signals::Parse(const std::string& text, const std::string& fileName, bool strict) {
  Parsed parsed;
  std::string base = fileName.substr(fileName.find_last_of('/') + 1);
  dbc::ParseResult result = dbc::ParseDbc(text, base, strict);
  parsed.fileName = EscapeText(base);
  if (!result.database) {
    parsed.error = result.error.Text();
  } else {
    parsed.database = std::make_shared<const dbc::Database>(std::move(*result.database));
    parsed.warnings = result.WarningLines();
  }
  return parsed;
}

void Signals::Install(Parsed parsed) {
  database_ = std::move(parsed.database);
  fileName_ = std::move(parsed.fileName);
  warnings_ = std::move(parsed.warnings);
}

std::string Signals::Load(const std::string& text, const std::string& fileName, bool strict) {
  Parsed parsed = Parse(text, fileName, strict);
  if (!parsed.error.empty()) return parsed.error;
  Install(std::move(parsed));
  return {};
}

std::string Signals::Annotate(const CanFrame& frame) const {
  if (!database_) return {};
  const dbc::Message* message = dbc::FindMessage(*database_, frame.id, frame.extended);
  if (message == nullptr) return {};
  std::vector<dbc::DecodedSignal> decoded(message->signals.size());
  std::size_t count = dbc::Decode(*message, frame.data.data(), std::min<std::size_t>(frame.dlc, 8),
                                  decoded.data(), decoded.size());
  std::string text = dbc::Annotation(*message, decoded.data(), count);
  if (text.rfind(" :: ", 0) == 0) text.erase(0, 4);
  return text;
}

std::unordered_map<uint32_t, std::string> Signals::Names() const {
  std::unordered_map<uint32_t, std::string> names;
  if (!database_) return names;
  for (const dbc::Message& m : database_->messages) {
    // Must match KeyOf, or rows would not find their names. The flag keeps a standard and an
    // extended identifier of the same number apart.
    names[m.id | (m.extended ? kExtendedFlag : 0u)] = m.name;
  }
  return names;
}

json Signals::Decode(const CanFrame& frame) const {
  json list = json::array();
  if (!database_) return list;
  const dbc::Message* message = dbc::FindMessage(*database_, frame.id, frame.extended);
  if (message == nullptr) return list;
  std::vector<dbc::DecodedSignal> decoded(message->signals.size());
  std::size_t count = dbc::Decode(*message, frame.data.data(), std::min<std::size_t>(frame.dlc, 8),
                                  decoded.data(), decoded.size());
  for (std::size_t i = 0; i < count; ++i) {
    const dbc::DecodedSignal& d = decoded[i];
    list.push_back({{"name", d.signal->name},
                    {"value", dbc::ValueText(d)},
                    {"unit", d.signal->unit},
                    {"label", d.label == nullptr ? std::string() : *d.label}});
  }
  return list;
}

json Signals::Points(const BusState& bus, const std::vector<std::string>& plotted,
                     std::unordered_map<std::string, int64_t>& last) const {
  json points = json::object();
  if (!database_) return points;
  for (const std::string& name : plotted) {
    // Splits at the first dot: "Motor.Speed" asks for signal "Speed" of message "Motor". A name
    // without a dot is passed over.
    std::size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    const dbc::Message* message = dbc::FindMessageByName(*database_, name.substr(0, dot));
    if (message == nullptr) continue;
    const Row* row = bus.Find(message->id | (message->extended ? kExtendedFlag : 0u));
    if (row == nullptr) continue;
    auto seen = last.find(name);
    // The time of the row's last frame tells whether there is news: the same time as at the page's
    // previous point means no new point.
    if (seen != last.end() && seen->second == row->lastMicros) continue;
    std::vector<dbc::DecodedSignal> decoded(message->signals.size());
    std::size_t count =
        dbc::Decode(*message, row->last.data.data(), std::min<std::size_t>(row->last.dlc, 8),
                    decoded.data(), decoded.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (decoded[i].signal->name != name.substr(dot + 1)) continue;
      points[name] = {row->lastMicros, dbc::RoundValue(decoded[i].physical),
                      decoded[i].signal->unit};
      // Noted only when a point was made, so a signal that this frame did not yield is looked for
      // again next time.
      last[name] = row->lastMicros;
    }
  }
  return points;
}

std::optional<CanFrame> Signals::Encode(const std::string& messageName, const json& values,
                                        std::string* why) const {
  if (!database_) {
    *why = "no DBC file is loaded";
    return std::nullopt;
  }
  const dbc::Message* message = dbc::FindMessageByName(*database_, messageName);
  if (message == nullptr) {
    *why = "no message " + messageName + " in " + fileName_;
    return std::nullopt;
  }
  // Also keeps the copy into the frame's data below within 8 bytes.
  if (message->length > 8) {
    *why = messageName + " is a CAN FD message; the adapter sends classic frames";
    return std::nullopt;
  }
  std::vector<dbc::SignalValue> given;
  for (auto it = values.begin(); it != values.end(); ++it) {
    // A JSON string is taken bare, since dump() would put quotes around it; "12.5" and 12.5 thus
    // both become the text 12.5.
    std::string text = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    if (text.empty()) continue;  // not given: its start value
    std::optional<dbc::SignalValue> value = dbc::ParseSignalValue(it.key() + "=" + text);
    if (!value) {
      *why = "bad value for " + it.key();
      return std::nullopt;
    }
    given.push_back(*value);
  }
  dbc::EncodeResult result = dbc::Encode(*message, given);
  if (!result.error.empty()) {
    *why = result.error;
    return std::nullopt;
  }
  CanFrame frame;
  frame.id = message->id;
  frame.extended = message->extended;
  frame.dlc = static_cast<uint8_t>(result.data.size());
  std::copy(result.data.begin(), result.data.end(), frame.data.begin());
  return frame;
}

json Signals::Catalog() const {
  json list = json::array();
  if (!database_) return list;
  for (const dbc::Message& m : database_->messages) {
    if (m.length > 8) continue;
    json signals = json::array();
    for (const dbc::Signal& s : m.signals) {
      json labels = json::array();
      for (const dbc::ValueLabel& l : s.labels) labels.push_back(l.label);
      signals.push_back({{"name", s.name}, {"unit", s.unit}, {"labels", labels}});
    }
    list.push_back({{"name", m.name},
                    {"id", IdText(CanFrame{m.id, m.extended, 0, {}})},
                    {"extended", m.extended},
                    {"signals", signals}});
  }
  return list;
}

}  // namespace qlcli::monitor
