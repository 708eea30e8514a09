// replay: the frames of a log of any format sent with the log's timing.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "can_side.h"
#include "frame_text.h"
#include "log_files.h"
#include "options.h"

namespace qlcli {
namespace {

// A log read from a pipe is kept in memory for the check before the replay and for every loop.
constexpr std::size_t kMaxStreamedLog = 64u << 20;

struct ReplayOptions {
  CanSide side;
  std::string file;
  std::string inputFormat;
  uint64_t loop = 1;
  std::string interface;
  uint8_t flags = 0;
  bool noWait = false;
  bool verbose = false;
  bool strict = false;
};

// The log, read once per pass: a file from the disk each time, standard input from memory.
class ReplayLog {
 public:
  explicit ReplayLog(const ReplayOptions& options) : options_(options) {
    if (options.file == "-") kept_ = ReadStandardInput(kMaxStreamedLog);
  }
  std::unique_ptr<LogInput> Open() const {
    if (options_.file == "-") {
      return std::make_unique<LogInput>("standard input", kept_, options_.inputFormat);
    }
    return std::make_unique<LogInput>(options_.file, options_.inputFormat);
  }

 private:
  const ReplayOptions& options_;
  std::string kept_;
};

void RunReplay(Context& context, const ReplayOptions& options) {
  RefuseFlagsWithServer(options.side, options.flags);
  if (!options.inputFormat.empty()) InputFormatNamed(options.inputFormat);
  CanSideChoice choice = ChooseCanSide(options.side, context.globals);
  InterruptFlag interrupt;
  ReplayLog log(options);

  // The whole log is checked before anything is sent: unreadable lines are told (or, with
  // --strict, end the replay here), frames the adapter cannot send counted.
  uint64_t total = 0;
  LeftOut left;
  std::string name;
  {
    std::unique_ptr<LogInput> input = log.Open();
    name = input->Name();
    UnreadableReport report(context, options.strict, "nothing was sent");
    logs::LogRecord record;
    logs::Unreadable unreadable;
    for (logs::ReadStatus status;
         (status = input->Next(record, unreadable)) != logs::ReadStatus::kEnd;) {
      if (status == logs::ReadStatus::kUnreadable) {
        report.Add(name, unreadable);
        continue;
      }
      ++total;
      if (!options.interface.empty() && logs::ChannelNameOf(record) != options.interface) {
        ++left.other;
      } else {
        left.Count(record);
      }
    }
    report.Finish();
  }
  if (left.Total() > 0) {
    context.io.err << "qlcan: " << name << ": skipping " << left.Total() << " of " << total
                   << " frames the adapter cannot send (" << left.Kinds() << ")\n";
  }

  Transmitter transmitter(context, options.side, choice, options.flags);
  const std::string where = name + ": ";
  logs::LogRecord record;
  logs::Unreadable unreadable;
  for (uint64_t loop = 0; loop < options.loop && !interrupt.Raised(); ++loop) {
    // Each pass keeps the log's time between frames, counted from its first frame.
    std::unique_ptr<LogInput> input = log.Open();
    auto start = std::chrono::steady_clock::now();
    std::optional<int64_t> first;
    for (logs::ReadStatus status;
         !interrupt.Raised() &&
         (status = input->Next(record, unreadable)) != logs::ReadStatus::kEnd;) {
      if (status != logs::ReadStatus::kRecord) continue;
      int64_t micros = record.nanos / 1000;
      if (!first) first = micros;
      CanFrame frame;
      if (!ClassicFrameOf(record, &frame)) continue;
      if (!options.interface.empty() && logs::ChannelNameOf(record) != options.interface) continue;
      if (!options.noWait) {
        // A log whose time runs backwards sends at once; the wait is cut into slices so that
        // Ctrl-C ends it.
        auto due = start + std::chrono::microseconds(std::max<int64_t>(0, micros - *first));
        for (auto now = std::chrono::steady_clock::now(); now < due && !interrupt.Raised();
             now = std::chrono::steady_clock::now()) {
          std::this_thread::sleep_until(std::min(due, now + std::chrono::milliseconds(50)));
        }
      }
      if (interrupt.Raised()) break;
      transmitter.Send(frame, where);
      if (options.verbose) context.io.out << FormatLogLine(HostMicros(), frame) << '\n';
    }
  }
}

}  // namespace

void AddReplayCommand(CLI::App& app, Context& context) {
  auto replay = std::make_shared<ReplayOptions>();
  CLI::App* replayCommand = app.add_subcommand(
      "replay", "send the frames of a log FILE (any format: qlcan formats) with the log's timing");
  replayCommand
      ->add_option("file", replay->file,
                   "the log: its format from its extension (.log .asc .blf .trc .pcap, .gz after a "
                   "text one), --input-format or its first bytes; - reads it from standard input")
      ->required()
      ->type_name("FILE");
  replayCommand
      ->add_option("--loop", replay->loop, "play the log N times, 1 to 1000000 (default 1)")
      ->transform(NumberIn(1, 1000000))
      ->type_name("N");
  replayCommand->add_flag("--no-wait", replay->noWait,
                          "send every frame at once, ignoring the time stamps");
  replayCommand
      ->add_option("--interface", replay->interface,
                   "send only the frames logged on interface NAME (default: every interface's)")
      ->type_name("NAME");
  replayCommand->add_option("--flags", replay->flags, "flags nibble for the firmware, 0 to 15")
      ->transform(NumberIn(0, 15))
      ->type_name("N");
  replayCommand->add_flag("-v,--verbose", replay->verbose,
                          "print every frame as it is sent, as a candump log line with the time "
                          "of sending");
  replayCommand
      ->add_option("--input-format", replay->inputFormat,
                   "the format of FILE when its extension does not tell (qlcan formats)")
      ->type_name("NAME");
  replayCommand->add_flag("--strict", replay->strict,
                          "stop at the first line the log cannot be read at (default: warn and "
                          "skip it), before anything is sent");
  AddCanSideOptions(replayCommand, replay->side);
  replayCommand->callback([&context, replay] { RunReplay(context, *replay); });
}

}  // namespace qlcli
