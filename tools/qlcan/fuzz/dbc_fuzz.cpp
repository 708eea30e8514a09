// Any bytes as a DBC file, read strictly and tolerantly, then frames of every message the file
// defines decoded and encoded. Checked: a refusal or warning names a line of the file and a
// reason; the tolerant reading refuses only what the strict one refuses; every signal lies
// inside its message; multiplexers come before the signals they select; a frame decodes only
// signals that fit, an unmultiplexed signal always when it fits; whatever encodes decodes without
// fault; what the writer writes reads back the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dbc.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qlcli::dbc;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  // Strict reading refuses what tolerant reading skips; the tolerant one refuses only at a limit.
  ParseResult strict = ParseDbc(text, "fuzz.dbc", true);
  ParseResult result = ParseDbc(text, "fuzz.dbc");
  Check(strict.warningCount == 0);
  // (What the strict reading takes, the tolerant one may still warn about: an unknown statement
  // without its ';' runs on to a far ';' when strict, and ends at the next statement tolerated.)
  if (!result.database) Check(!strict.database);
  Check(result.warnings.size() == std::min(result.warningCount, kMaxWarningsKept));
  for (const ParseError& warning : result.warnings) {
    Check(warning.line >= 1 && warning.line <= lines && !warning.what.empty());
  }
  if (!result.database) {
    Check(result.error.line >= 1 && result.error.line <= lines);
    Check(!result.error.what.empty());
    return 0;
  }
  if (!strict.database) Check(strict.error.line >= 1 && strict.error.line <= lines);
  // What is written reads back without warnings, with the same messages and signals.
  WrittenDbc written = WriteDbc(*result.database);
  ParseResult back = ParseDbc(written.bytes, "written.dbc");
  Check(back.database && back.warningCount == 0);
  Check(back.database->messages.size() == result.database->messages.size());
  for (std::size_t m = 0; m < back.database->messages.size(); ++m) {
    const Message& a = result.database->messages[m];
    const Message& b = back.database->messages[m];
    Check(a.id == b.id && a.extended == b.extended && a.name == b.name &&
          a.signals.size() == b.signals.size());
    for (std::size_t i = 0; i < a.signals.size(); ++i) {
      const Signal& x = a.signals[i];
      const Signal& y = b.signals[i];
      Check(x.name == y.name && x.startBit == y.startBit && x.length == y.length &&
            x.order == y.order && x.isSigned == y.isSigned && x.type == y.type &&
            x.factor == y.factor && x.offset == y.offset && x.unit == y.unit &&
            x.multiplexer == y.multiplexer && x.labels.size() == y.labels.size());
    }
  }

  // Frame bytes from the input itself, so that they vary with it.
  uint8_t frame[kMaxMessageBytes] = {};
  for (std::size_t i = 0; i < sizeof frame && i < size; ++i) frame[i] = data[size - 1 - i];
  for (const Message& message : result.database->messages) {
    Check(message.length <= kMaxMessageBytes);
    Check(message.decodeOrder.size() == message.signals.size());
    std::vector<bool> placed(message.signals.size(), false);
    for (uint16_t index : message.decodeOrder) {
      Check(index < message.signals.size() && !placed[index]);
      int mux = message.signals[index].multiplexer;
      Check(mux < 0 || placed[static_cast<std::size_t>(mux)]);
      placed[index] = true;
    }
    for (const Signal& signal : message.signals) {
      Check(signal.length >= 1 && signal.length <= 64 && signal.lastByte < message.length);
    }
    std::vector<DecodedSignal> out(message.signals.size());
    for (std::size_t length = 0; length <= message.length; ++length) {
      std::size_t count = Decode(message, frame, length, out.data(), out.size());
      Check(count <= message.signals.size());
      std::size_t plain = 0;
      for (const Signal& signal : message.signals) {
        plain += signal.multiplexer < 0 && signal.lastByte < length;
      }
      Check(count >= plain);
      for (std::size_t i = 0; i < count; ++i) Check(out[i].signal->lastByte < length);
      if (count > 0) (void)Annotation(message, out.data(), count);
    }
    EncodeResult encoded = Encode(message, {});
    Check(encoded.error.empty() == (encoded.data.size() == message.length));
    if (encoded.error.empty()) {
      (void)Decode(message, encoded.data.data(), encoded.data.size(), out.data(), out.size());
    }
  }
  return 0;
}
