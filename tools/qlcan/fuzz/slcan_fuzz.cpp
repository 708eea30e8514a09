// Any bytes from the terminal into the serial-line CAN command path: line splitting, parsing and
// the session, with an adapter side that records what it was asked. Checked for every line: one
// answer of the protocol's forms, frames sent only while open and exactly as written, bit rates
// only while closed, and every frame text the bridge would send parses back to its frame.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "slcan_protocol.h"

namespace {

class RecordingPort : public qlcli::SlcanPort {
 public:
  bool OpenChannel(uint32_t) override {
    ++opens;
    return works;
  }
  bool SendFrame(const qlcli::CanFrame& frame) override {
    last = frame;
    ++sends;
    return works;
  }
  uint8_t TakeStatusFlags() override { return works ? 0x08 : 0x00; }
  int opens = 0;
  int sends = 0;
  bool works = true;
  qlcli::CanFrame last;
};

bool IsHexUpper(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// One answer: CR, BEL, or V/N with four characters, F with two hex digits, then CR.
bool IsAnswer(const std::string& reply, char command) {
  if (reply == "\r" || reply == "\a") return true;
  if (reply.empty() || reply.back() != '\r' || reply[0] != command) return false;
  if (command == 'V' || command == 'N') return reply.size() == 6;
  if (command == 'F') return reply.size() == 4 && IsHexUpper(reply[1]) && IsHexUpper(reply[2]);
  return false;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bool SameFrame(const qlcli::CanFrame& a, const qlcli::CanFrame& b) {
  return a.id == b.id && a.extended == b.extended && a.dlc == b.dlc && a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RecordingPort port;
  qlcli::SlcanSession session(port, {"V0107", "N0001"}, 0, {{"S6", 1}}, false);
  qlcli::SlcanLineReader reader;
  for (size_t i = 0; i < size; ++i) {
    // The top bit of a byte after a line end decides whether the adapter side works.
    char byte = static_cast<char>(data[i]);
    std::optional<qlcli::SlcanLineReader::Line> line = reader.Take(byte);
    if (!line) continue;
    if (i + 1 < size) port.works = (data[i + 1] & 0x80) == 0;
    if (line->text.size() > qlcli::kSlcanMaxCommand) std::abort();
    if (line->overlong && !line->text.empty()) std::abort();
    qlcli::SlcanCommand command =
        line->overlong ? qlcli::SlcanCommand{} : qlcli::ParseSlcanCommand(line->text);
    bool wasOpen = session.Open();
    int opens = port.opens;
    int sends = port.sends;
    uint32_t setup = session.PendingSetup();
    std::string reply;
    std::string note;
    session.Handle(command, reply, note);
    char first = line->text.empty() ? '\0' : line->text[0];
    if (!IsAnswer(reply, first)) std::abort();
    if (command.kind == qlcli::SlcanKind::kInvalid && reply != "\a") std::abort();
    if (port.sends != sends) {
      if (!wasOpen || command.kind != qlcli::SlcanKind::kFrame) std::abort();
      if (!SameFrame(port.last, command.frame)) std::abort();
      // The frame as the bridge would print it on receipt is the command, in upper case.
      if (qlcli::FormatSlcanFrame(command.frame, std::nullopt) != Upper(line->text)) std::abort();
    }
    if (port.opens != opens && wasOpen) std::abort();
    if (session.PendingSetup() != setup && wasOpen) std::abort();
    if (session.Open() && !wasOpen && port.opens == opens) std::abort();
    // Whatever the session forwards parses back to the frame.
    if (command.kind == qlcli::SlcanKind::kFrame) {
      std::optional<std::string> text = session.Received(command.frame, 12345);
      if (text) {
        std::string_view body(*text);
        if (body.size() > qlcli::kSlcanMaxCommand + 4) std::abort();
        qlcli::SlcanCommand back = qlcli::ParseSlcanCommand(body);
        if (back.kind != qlcli::SlcanKind::kFrame) {
          // With time stamps on, the four stamp digits follow the data.
          back = qlcli::ParseSlcanCommand(body.substr(0, body.size() - 4));
        }
        if (back.kind != qlcli::SlcanKind::kFrame || !SameFrame(back.frame, command.frame)) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
