// send, dump and replay: CAN frames in the usual Linux tools' notation.
#include <fcntl.h>
#include <qlcan.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "capture.h"
#include "commands.h"
#include "dbc_frames.h"
#include "filter.h"
#include "frame_text.h"
#include "receive_loop.h"

namespace qlcli {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) {
  gInterrupted = 1;
}

// Ctrl-C sets a flag for the receive loop while a dump runs, so that the dump ends between two
// frames and closes the adapter.
class InterruptFlag {
 public:
  InterruptFlag() : previous_(std::signal(SIGINT, OnInterrupt)) { gInterrupted = 0; }
  ~InterruptFlag() { std::signal(SIGINT, previous_); }
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;
  bool Raised() const { return gInterrupted != 0; }

 private:
  void (*previous_)(int);
};

struct SetupOptions {
  std::string setup = "0";
  std::string idMode = "0";
};

void AddSetupOptions(CLI::App* command, SetupOptions& options) {
  command
      ->add_option("--setup", options.setup,
                   "set-up value of the CAN side, 32 bits, passed to the adapter's firmware "
                   "unchanged: what it selects (bit rate, mode) is the firmware's; the simulator "
                   "takes any value (default 0)")
      ->type_name("VALUE");
  command
      ->add_option("--id-mode", options.idMode,
                   "identifier mode: 1 marks every identifier extended (default 0)")
      ->type_name("N");
}

// Opens the adapter and sets up its CAN side; returns the identifier mode in force.
uint8_t SetUpCan(const SetupOptions& options, const std::string& serial) {
  uint32_t setup = static_cast<uint32_t>(ParseNumber(options.setup, 0xFFFFFFFF, "--setup"));
  uint8_t idMode = static_cast<uint8_t>(ParseNumber(options.idMode, 0xFF, "--id-mode"));
  if (qlCAN_Init(setup, idMode) != 0) {
    Fail("adapter " + serial + " did not acknowledge the CAN set-up: power-cycle it and retry");
  }
  return idMode;
}

struct SendOptions {
  SetupOptions setup;
  std::vector<std::string> frames;
  std::string repeat = "1";
  std::string interval = "0";
  std::string flags = "0";
  std::vector<std::string> dbc;
};

void RunSend(Context& context, const SendOptions& options) {
  std::vector<CanFrame> frames;
  if (!options.dbc.empty()) {  // MESSAGE SIGNAL=VALUE ...
    frames.push_back(EncodeFrame(LoadDbcFiles(options.dbc), options.frames.front(),
                                 {options.frames.begin() + 1, options.frames.end()}));
  }
  for (std::size_t i = 0; options.dbc.empty() && i < options.frames.size(); ++i) {
    std::string why;
    std::optional<CanFrame> frame = ParseFrame(options.frames[i], &why);
    if (!frame) UsageFail("bad frame " + why);
    frames.push_back(*frame);
  }
  uint64_t repeat = ParseCount(options.repeat, 0xFFFFFFFF, "--repeat");
  uint64_t interval = ParseCount(options.interval, 3600000, "--interval");
  uint8_t flags = static_cast<uint8_t>(ParseNumber(options.flags, 15, "--flags"));

  std::string serial = ChooseAdapter(context.globals);
  OpenAdapter open(serial);
  SetUpCan(options.setup, serial);
  bool first = true;
  for (uint64_t round = 0; round < repeat; ++round) {
    for (const CanFrame& frame : frames) {
      if (!first && interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
      first = false;
      if (qlCAN_Send(WireId(frame), frame.dlc, frame.data.data(), flags) != 0) {
        Fail("sending " + FormatFrame(frame) + " failed: the USB write did not go through");
      }
    }
  }
}

struct DumpOptions {
  SetupOptions setup;
  std::string count;
  std::string timeout;
  std::string log;
  std::string pcap;
  std::vector<std::string> filters;
  bool adapterTime = false;
  std::vector<std::string> dbc;
};

// Seconds with up to six decimals (at most 10^8 s, three years), as microseconds.
int64_t ParseSeconds(const std::string& text, const std::string& what) {
  constexpr int64_t kMaxSeconds = 100000000;
  auto refuse = [&] {
    UsageFail(what + " '" + text + "' is not a number of seconds from 0 to " +
              std::to_string(kMaxSeconds) + " such as 2 or 0.5");
  };
  std::size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (fraction.size() > 6 || (whole.empty() && fraction.empty()) || whole.size() > 9 ||
      (whole + fraction).find_first_not_of("0123456789") != std::string::npos) {
    refuse();
  }
  int64_t micros = whole.empty() ? 0 : std::stoll(whole) * 1000000;
  fraction.resize(6, '0');
  micros += std::stoll(fraction);
  if (micros > kMaxSeconds * 1000000) refuse();
  return micros;
}

int64_t HostMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where dump writes besides standard output: the log and the capture file, each checked on
// every flush.
class DumpFiles {
 public:
  DumpFiles(Context& context, const DumpOptions& options) : context_(context), options_(options) {
    if (!options.dbc.empty()) {
      database_ = LoadDbcFiles(options.dbc);
      annotator_.emplace(database_, context.globals.json);
    }
    if (!options.log.empty()) {
      log_.open(options.log, std::ios::out | std::ios::trunc);
      if (!log_) Fail("cannot write the log file " + options.log + ": check the path");
    }
    pcapToOut_ = options.pcap == "-";
    if (!options.pcap.empty() && !pcapToOut_) {
      pcap_.open(options.pcap, std::ios::out | std::ios::trunc | std::ios::binary);
      if (!pcap_) Fail("cannot write the capture file " + options.pcap + ": check the path");
    }
    if (!options.pcap.empty()) Pcap() << PcapFileHeader();
  }

  void Write(int64_t micros, const CanFrame& frame, uint32_t stamp) {
    std::string line = FormatLogLine(micros, frame);
    if (!pcapToOut_) {
      std::string shown = line;
      if (options_.adapterTime) shown += " stamp=" + std::to_string(stamp);
      if (annotator_) shown = annotator_->Line(shown, frame, micros, std::string_view("qlcan0"));
      context_.io.out << shown << '\n';
    }
    if (log_.is_open()) log_ << line << '\n';
    if (!options_.pcap.empty()) Pcap() << PcapRecord(micros, frame);
  }

  // Called whenever no frame is waiting, so that readers see frames as soon as the dump caught
  // up, without a write per frame while a burst is taken in.
  void Flush() {
    CheckWritten(context_.io.out, "standard output");
    if (log_.is_open()) CheckWritten(log_, "the log file " + options_.log);
    if (pcap_.is_open()) CheckWritten(pcap_, "the capture file " + options_.pcap);
  }

 private:
  std::ostream& Pcap() { return pcapToOut_ ? context_.io.out : pcap_; }

  Context& context_;
  const DumpOptions& options_;
  std::ofstream log_;
  std::ofstream pcap_;
  bool pcapToOut_ = false;
  dbc::Database database_;
  std::optional<FrameAnnotator> annotator_;  // with --dbc
};

// The longest a dump waits for data in one call: the bound on how late it sees Ctrl-C.
constexpr uint32_t kWaitSliceMs = 200;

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
    // Waits in slices, so that Ctrl-C and --timeout end the dump promptly.
    return left < 0 ? sliceMs : static_cast<uint32_t>(std::min<int64_t>(left / 1000, sliceMs));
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
  std::optional<uint64_t> count;
  if (!options.count.empty()) count = ParseCount(options.count, 0xFFFFFFFF, "--count");
  std::optional<int64_t> timeout;
  if (!options.timeout.empty()) timeout = ParseSeconds(options.timeout, "--timeout");
  std::vector<IdFilter> filters;
  for (const std::string& text : options.filters) {
    std::string why;
    if (!ParseFilters(text, &filters, &why)) UsageFail("bad --filter " + why);
  }
  if (options.pcap == "-" && options.adapterTime) {
    UsageFail("--adapter-time has no place in a capture on standard output (--pcap -)");
  }

  InterruptFlag interrupt;
  std::string serial = ChooseAdapter(context.globals);
  DumpFiles files(context, options);
  OpenAdapter open(serial);
  uint8_t idMode = SetUpCan(options.setup, serial);

  DumpPrinter printer(context, files, filters, interrupt, count, timeout, idMode, serial);
  ReceiveLocks noLocks;  // one thread
  ReceiveSettings settings;
  settings.waitSliceMs = kWaitSliceMs;
  ReceiveLoop(printer, noLocks, settings).Run();
  files.Flush();
  if (!printer.Failure().empty()) Fail(printer.Failure());
  if (count && printer.Printed() < *count && !interrupt.Raised()) {
    Fail("only " + std::to_string(printer.Printed()) + " of " + std::to_string(*count) +
         " frames arrived within " + options.timeout + " s");
  }
}

// ---- replay ------------------------------------------------------------------------------------

// A candump log line is at most a few dozen characters (an FD frame some 200); longer ones mean
// the file is no log.
constexpr std::size_t kMaxLogLine = 512;
// A log that is not a regular file (a pipe) is kept in memory for the check before the replay
// and for every loop.
constexpr std::size_t kMaxStreamedLog = 64u << 20;

// The lines of a log file, read as often as the replay needs them: a regular file from the disk
// each time, anything else from memory after the first pass.
class LogLines {
 public:
  explicit LogLines(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail("cannot read the log " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
      ::close(fd_);
      Fail("cannot read the log " + path + ": it is a directory; give a file");
    }
    seekable_ = S_ISREG(info.st_mode);
  }
  ~LogLines() { ::close(fd_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Calls `line(number, text)` for every line, without its line end; returns early when it
  // returns false.
  template <class Line>
  void ForEach(Line&& line) {
    std::size_t number = 0;
    std::string pending;
    bool go = true;
    auto feed = [&](std::string_view chunk) {
      for (std::size_t pos = 0; go && pos < chunk.size();) {
        std::size_t newline = chunk.find('\n', pos);
        std::string_view piece = chunk.substr(
            pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
        pending.append(piece);
        if (pending.size() > kMaxLogLine) {
          Fail(path_ + " line " + std::to_string(number + 1) + ": longer than " +
               std::to_string(kMaxLogLine) + " characters; is it a candump log?");
        }
        if (newline == std::string_view::npos) break;
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        go = line(++number, std::string_view(pending));
        pending.clear();
        pos = newline + 1;
      }
    };
    if (passes_++ > 0 && !seekable_) {
      feed(kept_);
    } else {
      if (seekable_ && ::lseek(fd_, 0, SEEK_SET) != 0) {
        Fail("cannot read the log " + path_ + ": " + std::strerror(errno));
      }
      char chunk[65536];
      while (go) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("cannot read the log " + path_ + ": " + std::strerror(errno));
        if (n == 0) break;
        if (!seekable_) {
          if (kept_.size() + static_cast<std::size_t>(n) > kMaxStreamedLog) {
            Fail("the log " + path_ + " holds more than " + std::to_string(kMaxStreamedLog) +
                 " bytes, more than a log read from a pipe may; give it as a file");
          }
          kept_.append(chunk, static_cast<std::size_t>(n));
        }
        feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      }
    }
    if (go && !pending.empty()) line(++number, std::string_view(pending));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool seekable_ = false;
  int passes_ = 0;
  std::string kept_;
};

struct ReplayOptions {
  SetupOptions setup;
  std::string file;
  std::string loop = "1";
  std::string interface;
  std::string flags = "0";
  bool noWait = false;
  bool verbose = false;
};

// One line of the log as the replay sees it.
struct Logged {
  int64_t micros = 0;
  std::optional<FrameKind> kind;  // nothing for an empty line
  bool otherInterface = false;
  CanFrame frame;
};

Logged ParseLogged(const std::string& path, std::size_t number, std::string_view text,
                   const std::string& interface) {
  Logged logged;
  if (text.find_first_not_of(" \t") == std::string_view::npos) return logged;
  std::string why;
  std::optional<LogEntry> entry = ParseLogLine(text, &why);
  if (entry) logged.kind = ParseAnyFrame(entry->frame, &logged.frame, &why);
  if (!logged.kind) {
    Fail(path + " line " + std::to_string(number) + ": " + why + "; nothing was sent");
  }
  logged.micros = entry->micros;
  logged.otherInterface = !interface.empty() && entry->interface != interface;
  return logged;
}

void RunReplay(Context& context, const ReplayOptions& options) {
  uint64_t loops = ParseCount(options.loop, 1000000, "--loop");
  uint8_t flags = static_cast<uint8_t>(ParseNumber(options.flags, 15, "--flags"));
  InterruptFlag interrupt;
  LogLines lines(options.file);

  // The whole log is checked before anything is sent.
  uint64_t total = 0, remote = 0, fd = 0, xl = 0, error = 0, other = 0;
  lines.ForEach([&](std::size_t number, std::string_view text) {
    Logged logged = ParseLogged(options.file, number, text, options.interface);
    if (!logged.kind) return true;
    ++total;
    if (logged.otherInterface) {
      ++other;
    } else if (*logged.kind == FrameKind::kRemote) {
      ++remote;
    } else if (*logged.kind == FrameKind::kFd) {
      ++fd;
    } else if (*logged.kind == FrameKind::kXl) {
      ++xl;
    } else if (*logged.kind == FrameKind::kError) {
      ++error;
    }
    return true;
  });
  uint64_t skipped = remote + fd + xl + error + other;
  if (skipped > 0) {
    std::string kinds;
    auto add = [&](uint64_t n, const char* what) {
      if (n > 0) kinds += (kinds.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(remote, "remote");
    add(fd, "CAN FD");
    add(xl, "CAN XL");
    add(error, "error");
    add(other, "of other interfaces");
    context.io.err << "qlcan: " << options.file << ": skipping " << skipped << " of " << total
                   << " frames the adapter cannot send (" << kinds << ")\n";
  }

  std::string serial = ChooseAdapter(context.globals);
  OpenAdapter open(serial);
  SetUpCan(options.setup, serial);

  for (uint64_t loop = 0; loop < loops && !interrupt.Raised(); ++loop) {
    // Each pass keeps the log's time between frames, counted from its first line.
    auto start = std::chrono::steady_clock::now();
    std::optional<int64_t> first;
    lines.ForEach([&](std::size_t number, std::string_view text) {
      Logged logged = ParseLogged(options.file, number, text, options.interface);
      if (!logged.kind) return true;
      if (!first) first = logged.micros;
      if (logged.kind != FrameKind::kClassic || logged.otherInterface) return true;
      if (!options.noWait) {
        // A log whose time runs backwards sends at once; the wait is cut into slices so that
        // Ctrl-C ends it.
        auto due = start + std::chrono::microseconds(std::max<int64_t>(0, logged.micros - *first));
        for (auto now = std::chrono::steady_clock::now(); now < due && !interrupt.Raised();
             now = std::chrono::steady_clock::now()) {
          std::this_thread::sleep_until(std::min(due, now + std::chrono::milliseconds(50)));
        }
      }
      if (interrupt.Raised()) return false;
      if (qlCAN_Send(WireId(logged.frame), logged.frame.dlc, logged.frame.data.data(), flags) != 0) {
        Fail(options.file + " line " + std::to_string(number) + ": sending " +
             FormatFrame(logged.frame) + " failed: the USB write did not go through");
      }
      if (options.verbose) context.io.out << FormatLogLine(HostMicros(), logged.frame) << '\n';
      return true;
    });
  }
}

}  // namespace

void AddCanCommands(CLI::App& app, Context& context) {
  auto send = std::make_shared<SendOptions>();
  CLI::App* sendCommand = app.add_subcommand(
      "send", "send CAN frames: 123#DEADBEEF (standard), 1F334455#11 (extended)");
  sendCommand
      ->add_option("frames", send->frames,
                   "frames in ID#DATA notation; with --dbc: MESSAGE SIGNAL=VALUE ...")
      ->required()
      ->type_name("ID#DATA");
  sendCommand
      ->add_option("--dbc", send->dbc,
                   "DBC FILE: send MESSAGE with the signal values given (numbers or labels); "
                   "signals not given take their start value")
      ->type_name("FILE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  sendCommand->add_option("--repeat", send->repeat, "send the frames N times (default 1)")
      ->type_name("N");
  sendCommand->add_option("--interval", send->interval, "pause in ms between frames (default 0)")
      ->type_name("MS");
  sendCommand->add_option("--flags", send->flags, "flags nibble for the firmware, 0 to 15")
      ->type_name("N");
  AddSetupOptions(sendCommand, send->setup);
  sendCommand->callback([&context, send] { RunSend(context, *send); });

  auto dump = std::make_shared<DumpOptions>();
  CLI::App* dumpCommand = app.add_subcommand(
      "dump", "print received frames as candump log lines until Ctrl-C, --count or --timeout");
  dumpCommand->add_option("-n,--count", dump->count, "stop after N frames (that pass the filters)")
      ->type_name("N");
  dumpCommand
      ->add_option("--filter", dump->filters,
                   "print only frames that pass: ID:MASK (id & mask == ID & mask), ID~MASK "
                   "(inverted), in hex, several joined as OR, comma-separated or repeated; "
                   "8-digit ID and MASK mean an extended identifier")
      ->type_name("FILTERS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  dumpCommand->add_option("--timeout", dump->timeout, "stop after SECONDS (fractions allowed: 0.5)")
      ->type_name("SECONDS");
  dumpCommand->add_option("--log", dump->log, "also write the frames to a candump log FILE")
      ->type_name("FILE");
  dumpCommand
      ->add_option("--pcap", dump->pcap,
                   "also write the frames to a pcap capture FILE (link type 227, Linux CAN) for "
                   "Wireshark and tshark; - writes it to standard output instead of the lines")
      ->type_name("FILE");
  dumpCommand
      ->add_option("--dbc", dump->dbc,
                   "DBC FILE: print each frame's signals after it (with --json one JSON object "
                   "per frame); --log and --pcap still get raw frames")
      ->type_name("FILE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  dumpCommand->add_flag("--adapter-time", dump->adapterTime,
                        "append the adapter's 32-bit time stamp as stamp=N");
  AddSetupOptions(dumpCommand, dump->setup);
  dumpCommand->callback([&context, dump] { RunDump(context, *dump); });

  auto replay = std::make_shared<ReplayOptions>();
  CLI::App* replayCommand = app.add_subcommand(
      "replay", "send the frames of a candump log FILE with the log's timing");
  replayCommand->add_option("file", replay->file, "candump log: (SECONDS) INTERFACE ID#DATA lines")
      ->required()
      ->type_name("FILE");
  replayCommand->add_option("--loop", replay->loop, "play the log N times, 1 to 1000000 (default 1)")
      ->type_name("N");
  replayCommand->add_flag("--no-wait", replay->noWait,
                          "send every frame at once, ignoring the time stamps");
  replayCommand
      ->add_option("--interface", replay->interface,
                   "send only the frames logged on interface NAME (default: every interface's)")
      ->type_name("NAME");
  replayCommand->add_option("--flags", replay->flags, "flags nibble for the firmware, 0 to 15")
      ->type_name("N");
  replayCommand->add_flag("-v,--verbose", replay->verbose,
                          "print every frame as it is sent, as a candump log line with the time "
                          "of sending");
  AddSetupOptions(replayCommand, replay->setup);
  replayCommand->callback([&context, replay] { RunReplay(context, *replay); });
}

}  // namespace qlcli
