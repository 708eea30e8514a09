// Any bytes from a client into the socketcand element reader and command parser, cut into
// pieces as a connection would deliver them: nothing may crash, and what is taken must hold
// together (elements within the limit, frames the adapter can carry, identifiers that round-trip).
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "socketcand_protocol.h"

namespace {

using namespace qlcli::socketcand;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckFrame(const Frame& frame) {
  Check(frame.dlc <= 8);
  Check(frame.id <= 0x1FFFFFFF);
  Check(frame.extended || frame.id <= 0x7FF);
  // Written back as a client writes it, the frame parses to itself.
  char text[80];
  int n = std::snprintf(text, sizeof text, frame.extended ? "send %08" PRIX32 " %u" : "send %" PRIX32 " %u",
                        frame.id, static_cast<unsigned>(frame.dlc));
  std::string again(text, static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < frame.dlc; ++i) {
    std::snprintf(text, sizeof text, " %x", frame.data[i]);
    again += text;
  }
  Parsed parsed = ParseCommand(again);
  Check(std::holds_alternative<Command>(parsed));
  const auto* send = std::get_if<cmd::Send>(&std::get<Command>(parsed));
  Check(send != nullptr);
  Check(send->frame.id == frame.id && send->frame.extended == frame.extended &&
        send->frame.dlc == frame.dlc);
  for (std::size_t i = 0; i < frame.dlc; ++i) Check(send->frame.data[i] == frame.data[i]);
  // What the server writes of it is one element within its room.
  char element[kMaxFrameElement];
  std::size_t length = FormatFrame(frame, 1700000000123456, element, sizeof element);
  std::string_view out(element, length);
  Check(out.substr(0, 8) == "< frame " && out.substr(out.size() - 2) == " >");
  Check(out.find('>') == out.size() - 1);
}

// The client's side: a server's frame element read by dump --server, and the element the
// client sends of it, which the server's parser takes as the same frame.
void CheckServerElement(std::string_view text) {
  std::optional<ReceivedFrame> received = ParseFrameElement(text);
  if (!received) return;
  Check(received->micros >= 0);
  CheckFrame(received->frame);
  std::string send = FormatSend(received->frame);
  Parsed parsed = ParseCommand(std::string_view(send).substr(1, send.size() - 2));
  const auto* command = std::get_if<Command>(&parsed);
  Check(command != nullptr && std::holds_alternative<cmd::Send>(*command));
}

void CheckElement(std::string_view text) {
  Check(text.size() + 2 <= kMaxElement);
  Check(text.find('>') == std::string_view::npos);
  CheckServerElement(text);
  Parsed parsed = ParseCommand(text);
  if (const auto* error = std::get_if<ParseError>(&parsed)) {
    Check(error->text.find_first_of("<>") == std::string::npos);
    return;
  }
  const Command& command = std::get<Command>(parsed);
  if (const auto* send = std::get_if<cmd::Send>(&command)) CheckFrame(send->frame);
  if (const auto* add = std::get_if<cmd::Add>(&command)) CheckFrame(add->frame);
  if (const auto* update = std::get_if<cmd::Update>(&command)) CheckFrame(update->frame);
  if (const auto* open = std::get_if<cmd::Open>(&command)) {
    Check(!open->bus.empty() && open->bus.size() <= kMaxBusName);
  }
  if (const auto* subscribe = std::get_if<cmd::Subscribe>(&command)) {
    Check(subscribe->maskLength <= 8);
    Check(subscribe->extended || subscribe->id <= 0x7FF);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 32 + 1;  // the first byte chooses how the stream is cut
  const char* stream = reinterpret_cast<const char*>(data + 1);
  std::size_t total = size - 1;
  ElementReader reader;
  for (std::size_t at = 0; at < total; at += piece) {
    std::size_t n = total - at < piece ? total - at : piece;
    std::size_t done = 0;
    while (done < n) {
      std::size_t used = 0;
      ElementReader::Result result;
      bool event = reader.Next(stream + at + done, n - done, &used, &result);
      Check(used >= 1 && used <= n - done);
      done += used;
      if (!event) break;
      if (result.event == ElementReader::Event::kElement) CheckElement(result.text);
    }
  }
  return 0;
}
