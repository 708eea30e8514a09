// isotp send, recv and dump: ISO-TP payloads over the CAN side, and the reassembled payloads of
// diagnostic pairs from the bus or from recordings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "diag_json.h"
#include "diag_side.h"
#include "log_formats.h"
#include "options.h"
#include "platform.h"

namespace qlcli {
namespace {

struct IsotpSendOptions {
  CanSide side;
  IsotpArguments isotp;
  std::vector<std::string> data;
};

struct IsotpRecvOptions {
  CanSide side;
  IsotpArguments isotp;
  uint64_t count = 0;
};

struct IsotpDumpOptions {
  CanSide side;
  IsotpArguments isotp;
  std::vector<std::string> pairs;
  std::vector<std::string> files;
};

void RunIsotpSend(Context& context, const IsotpSendOptions& options) {
  isotp::Options settings = ResolveIsotpOptions(options.isotp, true);
  bool fromInput = options.data.empty() ? !platform::StandardInputIsTerminal()
                                        : options.data.size() == 1 && options.data[0] == "-";
  std::vector<uint8_t> payload;
  if (!fromInput) {
    if (options.data.empty()) {
      UsageFail("isotp send needs DATA: hex bytes (22 F1 90), or - for one payload a line");
    }
    std::string joined;
    for (const std::string& part : options.data) {
      if (part == "-") UsageFail("- reads every payload from standard input: give it alone");
      if (!joined.empty()) joined += ' ';
      joined += part;
    }
    payload = ParseHexBytes(joined, "DATA");
    if (payload.size() > isotp::kMaxPayload) {
      UsageFail("DATA holds " + std::to_string(payload.size()) +
                " bytes: an ISO-TP payload is 1 to " + std::to_string(isotp::kMaxPayload));
    }
  }
  // Ctrl-C ends a transfer at once (no flag: the signal's default).
  CanPort port(context, options.side, nullptr);
  isotp::SteadyClock clock;
  isotp::Link link(settings, port, clock);
  uint64_t sent = 0;
  auto send = [&](const std::vector<uint8_t>& bytes, const std::string& where) {
    std::string error = link.Send(bytes);
    if (!error.empty()) {
      Fail(where + "the transfer of " + std::to_string(bytes.size()) + " bytes failed: " + error +
           (sent > 0 ? "; " + std::to_string(sent) + " payloads before it were sent" : ""));
    }
    ++sent;
    if (context.globals.json) {
      context.io.out << JsonText({{"sent", diag::HexText(bytes)}, {"length", bytes.size()}})
                     << "\n";
    }
  };
  if (!fromInput) {
    send(payload, "");
    return;
  }
  LogLines lines("-", false);
  lines.ForEach([&](std::size_t number, std::string_view text) {
    if (text.find_first_not_of(" \t") == std::string_view::npos) return true;
    std::string where = "standard input line " + std::to_string(number) + ": ";
    std::vector<uint8_t> bytes;
    try {
      bytes = ParseHexBytes(std::string(text), "payload");
    } catch (const Failure& failure) {
      Fail(where + failure.what());
    }
    if (bytes.size() > isotp::kMaxPayload) {
      Fail(where + std::to_string(bytes.size()) + " bytes: an ISO-TP payload is 1 to " +
           std::to_string(isotp::kMaxPayload));
    }
    send(bytes, where);
    return true;
  });
}

void RunIsotpRecv(Context& context, const IsotpRecvOptions& options) {
  isotp::Options settings = ResolveIsotpOptions(options.isotp, true);
  InterruptFlag interrupt;
  CanPort port(context, options.side, &interrupt);
  isotp::SteadyClock clock;
  isotp::Link link(settings, port, clock);
  uint64_t received = 0;
  while (!interrupt.Raised() && (options.count == 0 || received < options.count)) {
    std::optional<isotp::Receiver::Result> result = link.Receive(clock.NowMicros() + 200000);
    if (!result) {
      CheckWritten(context.io.out, "standard output");
      continue;
    }
    if (!result->error.empty()) {
      if (context.globals.json) {
        context.io.out << JsonText({{"error", result->error}}) << "\n";
      }
      context.io.err << "qlcan: warning: a transfer failed: " << result->error << "\n";
      continue;
    }
    ++received;
    if (context.globals.json) {
      context.io.out << JsonText({{"length", result->payload.size()},
                                  {"data", diag::HexText(result->payload)}})
                     << "\n";
    } else {
      context.io.out << diag::SpacedHex(result->payload) << "\n";
    }
    context.io.out.flush();
  }
}

std::vector<isotp::Pair> ParsePairs(const std::vector<std::string>& texts) {
  std::vector<isotp::Pair> pairs;
  for (const std::string& text : texts) {
    std::string why;
    std::optional<isotp::Pair> pair = isotp::ParsePair(text, &why);
    if (!pair) UsageFail("bad --pair: " + why);
    pairs.push_back(*pair);
  }
  return pairs;
}

void Print(Context& context, const std::vector<isotp::Reassembler::Message>& messages) {
  for (const isotp::Reassembler::Message& message : messages) {
    if (context.globals.json) {
      context.io.out << diag::WatchedJson(message) << "\n";
    } else {
      context.io.out << diag::WatchedLine(message) << "\n";
    }
  }
}

// A recording's bytes through zlib, which reads plain and gzip-compressed files alike; the first
// bytes read are kept for telling the format.
class RecordingSource : public logs::ByteSource {
 public:
  explicit RecordingSource(const std::string& path) : name_(path == "-" ? "standard input" : path) {
    int fd = path == "-" ? ::dup(0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot read the recording " + name_ + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
      ::close(fd);
      Fail("cannot read the recording " + name_ + ": it is a directory; give a file");
    }
    file_ = gzdopen(fd, "rb");
    if (file_ == nullptr) {
      ::close(fd);
      Fail("cannot read the recording " + name_);
    }
    char head[512];
    std::size_t n = Pull(head, sizeof head);
    head_.assign(head, n);
  }
  ~RecordingSource() override { gzclose(file_); }
  RecordingSource(const RecordingSource&) = delete;
  RecordingSource& operator=(const RecordingSource&) = delete;

  const std::string& Head() const { return head_; }
  const std::string& Name() const { return name_; }

  std::size_t Read(char* buffer, std::size_t size) override {
    if (at_ < head_.size()) {
      std::size_t n = std::min(size, head_.size() - at_);
      std::memcpy(buffer, head_.data() + at_, n);
      at_ += n;
      return n;
    }
    return Pull(buffer, size);
  }

 private:
  std::size_t Pull(char* buffer, std::size_t size) {
    int n = gzread(file_, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 20)));
    if (n < 0) {
      int code = 0;
      throw logs::LogError(gzerror(file_, &code));
    }
    return static_cast<std::size_t>(n);
  }

  std::string name_;
  gzFile file_ = nullptr;
  std::string head_;
  std::size_t at_ = 0;
};

// Hands every classic data frame of a recording in any format the tool reads to `frame` with
// its time in microseconds; lines that cannot be read are warnings.
template <class Frame>
void ReadRecording(Context& context, const std::string& path, Frame&& frame) {
  RecordingSource source(path);
  const logs::FormatInfo* format = logs::FormatOfPath(path).format;
  if (format == nullptr || format->reader == nullptr) format = &logs::GuessFormat(source.Head());
  std::unique_ptr<logs::LogReader> reader = format->reader(source);
  logs::LogRecord record;
  logs::Unreadable unreadable;
  try {
    for (;;) {
      logs::ReadStatus status = reader->Next(record, unreadable);
      if (status == logs::ReadStatus::kEnd) break;
      if (status == logs::ReadStatus::kUnreadable) {
        std::string where =
            source.Name() + (unreadable.line > 0 ? " line " + std::to_string(unreadable.line)
                                                 : " at byte " + std::to_string(unreadable.offset));
        if (unreadable.fatal) Fail(where + ": " + unreadable.why);
        context.io.err << "qlcan: warning: " << where << ": " << unreadable.why << "; skipped\n";
        continue;
      }
      if (record.type != logs::FrameType::kData || record.fd || record.length > 8) continue;
      CanFrame can;
      can.id = record.id;
      can.extended = record.extended;
      can.dlc = record.length;
      std::copy(record.data.begin(), record.data.begin() + record.length, can.data.begin());
      frame(can, record.nanos / 1000);
    }
  } catch (const logs::LogError& error) {
    Fail("cannot read the recording " + source.Name() + ": " + error.what());
  }
}

void RunIsotpDump(Context& context, const IsotpDumpOptions& options) {
  std::vector<isotp::Pair> pairs = ParsePairs(options.pairs);
  isotp::Options settings = ResolveIsotpOptions(options.isotp, false);
  isotp::Reassembler watcher(pairs, settings.tx.extAddress.has_value(), settings.nCrMs);
  std::vector<isotp::Reassembler::Message> messages;
  if (!options.files.empty()) {
    if (!options.side.server.empty()) {
      UsageFail("--server has no place with FILEs: a dump reads the bus or recordings");
    }
    for (const std::string& file : options.files) {
      ReadRecording(context, file, [&](const CanFrame& frame, int64_t micros) {
        watcher.OnFrame(frame, micros, messages);
        Print(context, messages);
        messages.clear();
      });
    }
    watcher.Finish(messages);
    Print(context, messages);
    return;
  }
  InterruptFlag interrupt;
  CanPort port(context, options.side, &interrupt);
  isotp::SteadyClock clock;
  while (!interrupt.Raised()) {
    std::optional<CanFrame> frame = port.Receive(clock.NowMicros() + 200000);
    if (!frame) {
      CheckWritten(context.io.out, "standard output");
      continue;
    }
    watcher.OnFrame(*frame, port.LastMicros(), messages);
    Print(context, messages);
    messages.clear();
    context.io.out.flush();
  }
}

}  // namespace

void AddIsotpCommand(CLI::App& app, Context& context) {
  CLI::App* isotp = app.add_subcommand(
      "isotp", "ISO-TP (ISO 15765-2) payloads: send, receive, and watch diagnostic pairs");
  isotp->require_subcommand(1);

  auto send = std::make_shared<IsotpSendOptions>();
  CLI::App* sendCommand =
      isotp->add_subcommand("send", "send one ISO-TP payload (or one a line of standard input)");
  sendCommand
      ->add_option("data", send->data,
                   "the payload in hex, spaced or not (22 F1 90, 22F190); - reads one payload a "
                   "line from standard input")
      ->type_name("DATA|-");
  AddIsotpOptions(sendCommand, send->isotp, true);
  AddCanSideOptions(sendCommand, send->side);
  sendCommand->callback([&context, send] { RunIsotpSend(context, *send); });

  auto recv = std::make_shared<IsotpRecvOptions>();
  CLI::App* recvCommand = isotp->add_subcommand(
      "recv", "print reassembled ISO-TP payloads, one a line in hex, until COUNT or Ctrl-C");
  recvCommand->add_option("-n,--count", recv->count, "stop after N payloads (default: no limit)")
      ->transform(NumberIn(0, 0xFFFFFFFF))
      ->type_name("N");
  AddIsotpOptions(recvCommand, recv->isotp, true);
  AddCanSideOptions(recvCommand, recv->side);
  recvCommand->callback([&context, recv] { RunIsotpRecv(context, *recv); });

  auto dump = std::make_shared<IsotpDumpOptions>();
  CLI::App* dumpCommand = isotp->add_subcommand(
      "dump",
      "reassemble both directions of diagnostic pairs, decoding UDS, from the bus or "
      "recordings");
  dumpCommand
      ->add_option("--pair", dump->pairs,
                   "a tester's request identifier and the ECU's response identifier (7E0:7E8), "
                   "repeated for more; default 7E0-7E7 with 7E8-7EF and 18DAxxF1 with 18DAF1xx")
      ->type_name("TX:RX")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  dumpCommand
      ->add_option(
          "files", dump->files,
          "recordings to read instead of the bus, in any format the tool reads (candump log, "
          "ASC, BLF, TRC, pcap; .gz too); - reads one from standard input")
      ->type_name("FILE");
  AddIsotpOptions(dumpCommand, dump->isotp, false);
  AddCanSideOptions(dumpCommand, dump->side);
  dumpCommand->callback([&context, dump] { RunIsotpDump(context, *dump); });
}

}  // namespace qlcli
