// The monitor's signals: one DBC database (from --dbc or loaded from a page), decoding a row's
// last frame into values, sampling plotted signals, and encoding a message from values.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame_text.h"
#include "monitor_state.h"

namespace qlcli::dbc {
struct Database;
}

namespace qlcli::monitor {

class Signals {
 public:
  Signals();
  ~Signals();

  // A DBC file parsed (which takes long for a large one) apart from installing it.
  struct Parsed {
    std::shared_ptr<const dbc::Database> database;
    std::string fileName;  // without its folders
    std::string error;     // empty: parsed
    std::vector<std::string> warnings;
  };
  static Parsed Parse(const std::string& text, const std::string& fileName, bool strict = false);
  void Install(Parsed parsed);

  // Replaces the database with the file's; returns the reason when the text is refused (the
  // database in use stays). `strict` refuses it at the first statement that cannot be read.
  std::string Load(const std::string& text, const std::string& fileName, bool strict = false);
  // What reading the file in use skipped, one line each ("FILE line N: ...; the signal
  // skipped"), the first ten then "FILE: N more warnings"; empty when nothing was skipped.
  const std::vector<std::string>& Warnings() const { return warnings_; }
  bool Loaded() const { return database_ != nullptr; }
  const std::string& FileName() const { return fileName_; }

  // Message names by row key.
  std::unordered_map<uint32_t, std::string> Names() const;

  // [{"name", "value", "unit", "label"}] of the frame's message; empty when it has none.
  nlohmann::json Decode(const CanFrame& frame) const;

  // One point per plotted "MESSAGE.SIGNAL": {"MESSAGE.SIGNAL": [micros, value, unit]} from the
  // last frame of the message on the bus, when it has one since the page's previous point
  // (`last`: the page's, by signal).
  nlohmann::json Points(const BusState& bus, const std::vector<std::string>& plotted,
                        std::unordered_map<std::string, int64_t>& last) const;

  // The message's frame from values by signal name ({"Speed": "12.5", "Gear": "Drive"}).
  std::optional<CanFrame> Encode(const std::string& message, const nlohmann::json& values,
                                 std::string* why) const;

  // Every message with its signals, for the page's transmit form.
  nlohmann::json Catalog() const;

  // The frame's message and signals as one text ("Engine(Speed: 12.5 km/h, Gear: Drive)"), as
  // the CLI's decode writes them; empty without a message. For the trace.
  std::string Annotate(const CanFrame& frame) const;

 private:
  std::shared_ptr<const dbc::Database> database_;
  std::string fileName_;
  std::vector<std::string> warnings_;
};

}  // namespace qlcli::monitor
