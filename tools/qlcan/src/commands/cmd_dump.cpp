// dump: received frames printed as candump log lines, and written to a log or a capture file.
#include <qlcan.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "can_side.h"
#include "dbc_frames.h"
#include "filter.h"
#include "frame_text.h"
#include "log_files.h"
#include "options.h"
#include "receive_loop.h"
#include "server_client.h"

namespace qlcli {
namespace {

struct DumpOptions {
  CanSide side;
  uint64_t count = 0;  // 0: no limit
  uint64_t timeoutMicros = 0;
  CLI::Option* timeoutOption = nullptr;
  std::vector<std::string> logs;
  std::string format;  // of a log without a known extension, or on standard output
  std::string pcap;
  std::vector<std::string> filters;
  bool adapterTime = false;
  std::vector<std::string> dbc;
  bool strictDbc = false;
};

// One --log (or --pcap) output: its path and the format it is written in.
struct DumpLog {
  std::string path;
  std::string format;
};

std::vector<DumpLog> DumpLogs(const DumpOptions& options) {
  std::vector<DumpLog> logs;
  for (const std::string& path : options.logs) {
    bool known = path != "-" && logs::FormatOfPath(path).format != nullptr;
    logs.push_back({path, known ? std::string() : options.format});
  }
  if (!options.pcap.empty()) logs.push_back({options.pcap, "pcap"});
  return logs;
}

// A log on standard output in candump's form is what dump prints anyway: the lines stay.
bool IsPrintedLines(const DumpLog& log) {
  return log.path == "-" && OutputFormatOf(log.path, log.format).name == "candump";
}

// Where dump writes besides standard output: the logs, each checked on every flush.
class DumpFiles {
 public:
  DumpFiles(Context& context, const DumpOptions& options) : context_(context), options_(options) {
    if (!options.dbc.empty()) {
      database_ = LoadDbcFiles(options.dbc, options.strictDbc, context.io.err);
      annotator_.emplace(database_, context.globals.json);
    }
    for (const DumpLog& log : DumpLogs(options)) {
      if (IsPrintedLines(log)) continue;
      outputs_.push_back(std::make_unique<LogOutput>(context, log.path, log.format));
      linesToOut_ = linesToOut_ && !outputs_.back()->ToStandardOutput();
    }
  }

  void Write(int64_t micros, const CanFrame& frame, uint32_t stamp) {
    // Standard output carries the lines, unless it carries a log of another format.
    if (linesToOut_) {
      std::string shown = FormatLogLine(micros, frame);
      if (options_.adapterTime) shown += " stamp=" + std::to_string(stamp);
      if (annotator_) shown = annotator_->Line(shown, frame, micros, std::string_view("qlcan0"));
      context_.io.out << shown << '\n';
    }
    if (outputs_.empty()) return;
    RecordOf(frame, micros, &record_);
    for (const std::unique_ptr<LogOutput>& output : outputs_) output->Write(record_);
  }

  // Called whenever no frame is waiting, so that readers see frames as soon as the dump caught
  // up, without a write per frame while a burst is taken in.
  void Flush() {
    CheckWritten(context_.io.out, "standard output");
    for (const std::unique_ptr<LogOutput>& output : outputs_) output->Flush();
  }

  // At the end: the formats' trailers, then a last check.
  void Finish() {
    for (const std::unique_ptr<LogOutput>& output : outputs_) output->Finish();
    Flush();
  }

 private:
  Context& context_;
  const DumpOptions& options_;
  std::vector<std::unique_ptr<LogOutput>> outputs_;
  bool linesToOut_ = true;
  logs::LogRecord record_;
  dbc::Database database_;
  std::optional<FrameAnnotator> annotator_;  // with --dbc
};

// The longest a dump waits for data in one call: the bound on how late it sees Ctrl-C.
constexpr uint32_t kWaitSliceMs = 200;

// The timeout in microseconds when one was given.
std::optional<int64_t> DumpTimeout(const DumpOptions& options) {
  if (options.timeoutOption->count() == 0) return std::nullopt;
  return static_cast<int64_t>(options.timeoutMicros);
}

// What a dump ends with when --count frames did not arrive.
void FailShortOfCount(const DumpOptions& options, uint64_t received) {
  std::string seconds = std::to_string(options.timeoutMicros / 1000000);
  if (uint64_t fraction = options.timeoutMicros % 1000000; fraction != 0) {
    std::string digits = std::to_string(1000000 + fraction).substr(1);
    seconds += "." + digits.substr(0, digits.find_last_not_of('0') + 1);
  }
  Fail("only " + std::to_string(received) + " of " + std::to_string(options.count) +
       " frames arrived within " + seconds + " s");
}

// A dump of a server's bus: the same lines, log and capture, stamped with the server's time of
// reception.
void RunServerDump(Context& context, const DumpOptions& options,
                   const std::vector<IdFilter>& filters, const socketcand::ServerAddress& address) {
  InterruptFlag interrupt;
  DumpFiles files(context, options);
  ServerClient server(address, true);
  std::optional<int64_t> timeout = DumpTimeout(options);
  auto start = std::chrono::steady_clock::now();
  uint64_t received = 0;
  while (!interrupt.Raised() && (options.count == 0 || received < options.count)) {
    int64_t slice = kWaitSliceMs;
    if (timeout) {
      int64_t left = *timeout - std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
      if (left <= 0) break;
      slice = std::clamp<int64_t>((left + 999) / 1000, 1, kWaitSliceMs);
    }
    CanFrame frame;
    int64_t micros = 0;
    if (server.Receive(static_cast<int>(slice), &frame, &micros) == ServerClient::Got::kNothing) {
      files.Flush();
      continue;
    }
    if (!Passes(filters, frame)) continue;
    ++received;
    files.Write(micros, frame, 0);
  }
  files.Finish();
  if (options.count > 0 && received < options.count && !interrupt.Raised()) {
    FailShortOfCount(options, received);
  }
}

// Dump's end of the receive loop: filters, counts and prints the frames, warns about what the
// library dropped and about failed reads, and ends the loop at the count, the time-out or Ctrl-C.
class DumpPrinter : public ReceiveSink {
 public:
  DumpPrinter(Context& context, DumpFiles& files, const std::vector<IdFilter>& filters,
              const InterruptFlag& interrupt, std::optional<uint64_t> count,
              std::optional<int64_t> timeoutMicros, uint8_t idMode, const std::string& serial)
      : context_(context),
        files_(files),
        filters_(filters),
        interrupt_(interrupt),
        count_(count),
        timeout_(timeoutMicros),
        idMode_(idMode),
        serial_(serial),
        start_(std::chrono::steady_clock::now()) {}

  bool Frames(const ReceivedFrame* frames, std::size_t count) override {
    for (std::size_t i = 0; i < count && !Done(); ++i) {
      CanFrame frame = FromWire(frames[i].id, frames[i].dlc, frames[i].data, idMode_);
      if (!Passes(filters_, frame)) continue;
      ++printed_;
      files_.Write(HostMicros(), frame, frames[i].stamp);
    }
    return !Done() && Left() != 0;
  }

  // Told as soon as the count grows.
  void Dropped(uint64_t lost, uint64_t received, uint64_t dropped) override {
    context_.io.err << "qlcan: warning: the library dropped " << lost
                    << " frames, they arrived faster than they were taken (since the dump "
                       "started: "
                    << received << " received, " << dropped << " dropped)\n";
  }

  void ReadFailed() override {
    context_.io.err << "qlcan: warning: a USB read from adapter " << serial_
                    << " failed; frames it carried may be lost, receiving goes on\n";
  }

  std::optional<uint32_t> CaughtUp(uint32_t sliceMs) override {
    // What was printed reaches its readers now, not after every frame.
    files_.Flush();
    if (Done()) return std::nullopt;
    int64_t left = Left();
    if (left == 0) return std::nullopt;
    // Waits in slices, so that Ctrl-C and --timeout end the dump promptly; the last one is
    // rounded up to a whole millisecond, so that the loop does not spin through its last one.
    return left < 0 ? sliceMs
                    : static_cast<uint32_t>(std::min<int64_t>((left + 999) / 1000, sliceMs));
  }

  void Unplugged(int32_t result) override {
    failure_ = result == 2 ? "receiving failed: adapter " + serial_ +
                                 " stopped answering (its receive queue query failed); check "
                                 "the cable"
                           : "receiving failed: the USB receive queue query failed (code " +
                                 std::to_string(result) + "); check the cable";
  }

  uint64_t Printed() const { return printed_; }
  const std::string& Failure() const { return failure_; }

 private:
  bool Done() const { return interrupt_.Raised() || (count_ && printed_ >= *count_); }

  // Microseconds left of --timeout; -1 without one.
  int64_t Left() const {
    if (!timeout_) return -1;
    int64_t elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start_)
                          .count();
    return std::max<int64_t>(0, *timeout_ - elapsed);
  }

  Context& context_;
  DumpFiles& files_;
  const std::vector<IdFilter>& filters_;
  const InterruptFlag& interrupt_;
  std::optional<uint64_t> count_;
  std::optional<int64_t> timeout_;
  uint8_t idMode_;
  std::string serial_;
  std::chrono::steady_clock::time_point start_;
  uint64_t printed_ = 0;
  std::string failure_;
};

void RunDump(Context& context, const DumpOptions& options) {
  std::optional<int64_t> timeout = DumpTimeout(options);
  std::vector<IdFilter> filters;
  for (const std::string& text : options.filters) {
    std::string why;
    if (!ParseFilters(text, &filters, &why)) UsageFail("bad --filter " + why);
  }
  std::vector<DumpLog> logs = DumpLogs(options);
  int toOut = 0;
  for (const DumpLog& log : logs) {
    OutputFormatOf(log.path, log.format);  // a bad --format or extension fails here
    if (log.path != "-") continue;
    ++toOut;
    if (options.adapterTime) {
      UsageFail(IsPrintedLines(log)
                    ? "--adapter-time has no place in a log on standard output (--log -): give "
                      "the log a file"
                    : "--adapter-time has no place in a capture on standard output (--pcap -)");
    }
  }
  if (toOut > 1) {
    UsageFail(options.pcap == "-"
                  ? "--pcap - and --log - would both write to standard output: give one of them "
                    "a file"
                  : "two logs would both write to standard output (--log -): give one of them a "
                    "file");
  }
  if (!options.side.server.empty() && options.adapterTime) {
    UsageFail(
        "--adapter-time has no place with --server: a server's frames carry no adapter "
        "time stamp");
  }
  CanSideChoice choice = ChooseCanSide(options.side, context.globals);
  if (choice.server) {
    RunServerDump(context, options, filters, *choice.server);
    return;
  }

  InterruptFlag interrupt;
  std::string serial = ChooseAdapter(context.globals);
  DumpFiles files(context, options);
  OpenAdapter open(serial);
  uint8_t idMode = SetUpCan(options.side, choice.setup, serial);

  std::optional<uint64_t> count;
  if (options.count > 0) count = options.count;
  DumpPrinter printer(context, files, filters, interrupt, count, timeout, idMode, serial);
  LibraryTurns turns;  // one thread: never contended
  ReceiveSettings settings;
  settings.waitSliceMs = kWaitSliceMs;
  ReceiveLoop(printer, turns, settings).Run();
  files.Finish();
  if (!printer.Failure().empty()) Fail(printer.Failure());
  if (count && printer.Printed() < *count && !interrupt.Raised()) {
    FailShortOfCount(options, printer.Printed());
  }
}

}  // namespace

void AddDumpCommand(CLI::App& app, Context& context) {
  auto dump = std::make_shared<DumpOptions>();
  CLI::App* dumpCommand = app.add_subcommand(
      "dump", "print received frames as candump log lines until Ctrl-C, --count or --timeout");
  dumpCommand
      ->add_option("-n,--count", dump->count,
                   "stop after N frames (that pass the filters); 0: no limit (default)")
      ->transform(NumberIn(0, 0xFFFFFFFF))
      ->type_name("N");
  dumpCommand
      ->add_option("--filter", dump->filters,
                   "print only frames that pass: ID:MASK (id & mask == ID & mask), ID~MASK "
                   "(inverted), in hex, several joined as OR, comma-separated or repeated; "
                   "8-digit ID and MASK mean an extended identifier")
      ->type_name("FILTERS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  dump->timeoutOption = dumpCommand
                            ->add_option("--timeout", dump->timeoutMicros,
                                         "stop after SECONDS (fractions allowed: 0.5)")
                            ->transform(SecondsAsMicros())
                            ->type_name("SECONDS");
  dumpCommand
      ->add_option("--log", dump->logs,
                   "also write the frames to a log FILE, in the format of its extension (.log "
                   "candump, .pcap, ...: qlcan formats) or --format, else candump's; repeat for "
                   "several; - writes it to standard output instead of the lines (in candump's "
                   "format: the lines, without --adapter-time)")
      ->type_name("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  dumpCommand
      ->add_option("--format", dump->format,
                   "the format of a --log without a known extension, or of --log -")
      ->type_name("NAME");
  dumpCommand
      ->add_option("--pcap", dump->pcap,
                   "also write the frames to a pcap capture FILE (link type 227, Linux CAN) for "
                   "Wireshark and tshark; - writes it to standard output instead of the lines; "
                   "the same as --log FILE --format pcap")
      ->type_name("FILE");
  dumpCommand
      ->add_option("--dbc", dump->dbc,
                   "DBC FILE: print each frame's signals after it (with --json one JSON object "
                   "per frame); --log and --pcap still get raw frames")
      ->type_name("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddStrictDbcOption(dumpCommand, dump->strictDbc);
  dumpCommand->add_flag("--adapter-time", dump->adapterTime,
                        "append the adapter's 32-bit time stamp as stamp=N");
  AddCanSideOptions(dumpCommand, dump->side);
  dumpCommand->callback([&context, dump] { RunDump(context, *dump); });
}

}  // namespace qlcli
