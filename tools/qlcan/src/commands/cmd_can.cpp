// send, dump and replay: CAN frames in the usual Linux tools' notation; bitrates: the table
// behind --bitrate.
#include <fcntl.h>
#include <qlcan.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "capture.h"
#include "commands.h"
#include "dbc_frames.h"
#include "filter.h"
#include "frame_text.h"
#include "options.h"
#include "receive_loop.h"
#include "server_client.h"
#include "setup_options.h"

namespace qlcli {
namespace {

// Written by the signal handler, hence sig_atomic_t, and volatile so that each check reads it
// afresh. There is one for the whole process, so two InterruptFlag objects alive together would
// share it, and the second would clear it.
volatile std::sig_atomic_t gInterrupted = 0;

// Only sets the flag, since a signal handler may not safely print, throw or close an adapter. The
// loops that poll Raised() do the ending.
extern "C" void OnInterrupt(int) {
  gInterrupted = 1;
}

// Ctrl-C sets a flag for the receive loop while a dump runs, so that the dump ends between two
// frames and closes the adapter.
class InterruptFlag {
 public:
  // Keeps the handler that was in force, and clears a flag left over from an earlier command run
  // in the same process.
  InterruptFlag() : previous_(std::signal(SIGINT, OnInterrupt)) { gInterrupted = 0; }
  // From here on Ctrl-C acts as it did before the object was made, so whatever must be ended in
  // order has to be destroyed before this object.
  ~InterruptFlag() { std::signal(SIGINT, previous_); }
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;
  bool Raised() const { return gInterrupted != 0; }

 private:
  void (*previous_)(int);
};

// Where frames go and come from: the adapter, set up with --setup or --bitrate, or a socketcand
// server's bus (--server), which has its adapter set up already.
struct CanSide {
  // The option parser writes straight into these fields, so a CanSide must stay at its address
  // until the command has run.
  CanSetupOptions setup;
  std::string server;
};

void AddCanSideOptions(CLI::App* command, CanSide& side) {
  AddCanSetupOptions(command, side.setup);
  command
      ->add_option("--server", side.server,
                   "use the bus of a running socketcand server (qlcan serve) instead of an "
                   "adapter: HOST[:PORT][/BUS], default port 29536 and bus qlcan0")
      ->type_name("HOST[:PORT][/BUS]");
}

// What the checks before any traffic leave: the server to use, or the set-up value for the
// adapter.
struct CanSideChoice {
  // Decides which side is in use: when it is empty, the adapter is used and setup holds its value;
  // when it is set, setup stays 0 and nothing reads it.
  std::optional<socketcand::ServerAddress> server;
  uint32_t setup = 0;
};

// Touches neither adapter nor network, so a usage error is reported before anything is opened.
CanSideChoice ChooseCanSide(const CanSide& side, const Globals& globals) {
  CanSideChoice choice;
  if (!side.server.empty()) {
    if (!globals.serial.empty()) {
      UsageFail(
          "--serial has no place with --server: the server chooses its adapters (qlcan "
          "serve --serial), --server HOST/BUS the bus");
    }
    // Looks at whether the options were given, not at their values: --id-mode is refused with a
    // server even when it names the default mode.
    if (side.setup.Given() || side.setup.idModeOption->count() > 0) {
      UsageFail(
          "--setup, --bitrate and --id-mode have no place with --server: the server has "
          "set up its adapter (qlcan serve --bitrate)");
    }
    std::string why;
    choice.server = socketcand::ParseServerAddress(side.server, &why);
    if (!choice.server) UsageFail("bad --server " + why);
    return choice;
  }
  choice.setup = side.setup.ResolveSetup();
  return choice;
}

// Sets up the open adapter's CAN side; returns the identifier mode in force.
uint8_t SetUpCan(const CanSide& side, uint32_t setup, const std::string& serial) {
  // Needs the adapter to be open already: qlCAN_Init takes no serial number, and `serial` is only
  // used for the message.
  if (qlCAN_Init(setup, side.setup.idMode) != 0) {
    Fail("adapter " + serial + " did not acknowledge the CAN set-up: power-cycle it and retry");
  }
  return side.setup.idMode;
}

// Frames go to the adapter, or to a server's bus.
class Transmitter {
 public:
  // Opens the chosen side at once, so a Transmitter that exists is ready to send. Exactly one of
  // server_ and open_ is set afterwards.
  Transmitter(Context& context, const CanSide& side, const CanSideChoice& choice, uint8_t flags)
      : flags_(flags) {
    if (choice.server) {
      server_ = std::make_unique<ServerClient>(*choice.server, false);
      return;
    }
    serial_ = ChooseAdapter(context.globals);
    open_ = std::make_unique<OpenAdapter>(serial_);
    // The set-up has to follow the opening. If it fails, open_ is already built and is destroyed
    // as the exception leaves the constructor.
    SetUpCan(side, choice.setup, serial_);
  }

  // Sends `frame`; `where` ("", "LOG line 4: ") begins the message when it fails.
  void Send(const CanFrame& frame, const std::string& where) {
    // The flags are not passed on here; RefuseFlagsWithServer has made sure that they are 0 with a
    // server.
    if (server_) {
      server_->Send(frame);
      return;
    }
    if (qlCAN_Send(WireId(frame), frame.dlc, frame.data.data(), flags_) != 0) {
      Fail(where + "sending " + FormatFrame(frame) + " failed: the USB write did not go through");
    }
  }

 private:
  uint8_t flags_;
  std::string serial_;
  std::unique_ptr<OpenAdapter> open_;
  std::unique_ptr<ServerClient> server_;
};

void RefuseFlagsWithServer(const CanSide& side, uint8_t flags) {
  // 0 is also the default, so an explicit --flags 0 passes together with --server.
  if (!side.server.empty() && flags != 0) {
    UsageFail(
        "--flags has no place with --server: the flags nibble goes to an adapter's "
        "firmware, and a server's bus takes frames only");
  }
}

// ---- Lines of a log, a file or standard input --------------------------------------------------

// A candump log line is at most a few dozen characters (an FD frame some 200); longer ones mean
// the file is no log.
constexpr std::size_t kMaxLogLine = 512;
// A log that is not a regular file (a pipe) is kept in memory for the check before the replay
// and for every loop.
constexpr std::size_t kMaxStreamedLog = 64u << 20;

// The lines of a log file ("-": standard input), read as often as the replay needs them: a
// regular file from the disk each time, anything else from memory after the first pass, when
// `keep`.
class LogLines {
 public:
  LogLines(const std::string& path, bool keep)
      : path_(path == "-" ? "standard input" : path), keep_(keep) {
    // Standard input is duplicated, so that the destructor can close fd_ in both cases and leave
    // descriptor 0 open for the rest of the process.
    fd_ = path == "-" ? ::dup(0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail("cannot read the log " + path_ + ": " + std::strerror(errno));
    struct stat info {};
    // A directory can be opened for reading, and only the reads would fail. The descriptor is
    // closed by hand because the destructor does not run when a constructor throws.
    if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
      ::close(fd_);
      Fail("cannot read the log " + path_ + ": it is a directory; give a file");
    }
    // Standard input counts as a stream even when it is redirected from a file, so it is never
    // rewound and starts at the position it was handed over with.
    seekable_ = S_ISREG(info.st_mode) && path != "-";
  }
  ~LogLines() { ::close(fd_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  const std::string& Name() const { return path_; }

  // Calls `line(number, text)` for every line, without its line end, as soon as it was read;
  // returns early when it returns false.
  template <class Line>
  void ForEach(Line&& line) {
    // Numbers count from 1 and include blank lines, so they match what an editor shows. The line
    // passed on is a view into `pending` and is gone after the call, so a callback that needs it
    // longer must copy it.
    std::size_t number = 0;
    std::string pending;
    bool go = true;
    // Splits a chunk into lines. A line cut by the end of a chunk waits in `pending` for the next
    // one: the chunks "123#1" and "1\n456#" give the line "123#11" and leave "456#" pending.
    auto feed = [&](std::string_view chunk) {
      for (std::size_t pos = 0; go && pos < chunk.size();) {
        std::size_t newline = chunk.find('\n', pos);
        std::string_view piece = chunk.substr(
            pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
        pending.append(piece);
        // Tested before the line is known to be complete, so input without line ends fails early
        // instead of growing in memory. A carriage return still counts here: 512 characters pass,
        // while 512 and a carriage return do not. The number is one ahead of `number`, which
        // counts finished lines.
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
    // A stream can be read only once, so later passes replay kept_. That needs `keep`, and a first
    // pass that ran to the end: a callback that stops early leaves only the chunks read until
    // then.
    if (passes_++ > 0 && !seekable_) {
      feed(kept_);
    } else {
      // Every pass over a regular file starts from its beginning, the first one included.
      if (seekable_ && ::lseek(fd_, 0, SEEK_SET) != 0) {
        Fail("cannot read the log " + path_ + ": " + std::strerror(errno));
      }
      char chunk[65536];
      while (go) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        // A signal that interrupts the read is no error; the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("cannot read the log " + path_ + ": " + std::strerror(errno));
        if (n == 0) break;
        if (!seekable_ && keep_) {
          // Checked before appending, so kept_ never exceeds the limit. A regular file has no such
          // limit, since it is read again from disk.
          if (kept_.size() + static_cast<std::size_t>(n) > kMaxStreamedLog) {
            Fail("the log " + path_ + " holds more than " + std::to_string(kMaxStreamedLog) +
                 " bytes, more than a log read from a pipe may; give it as a file");
          }
          kept_.append(chunk, static_cast<std::size_t>(n));
        }
        // Handed on after each read, whatever its size, so lines from a pipe are acted on while
        // the writer is still running.
        feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      }
    }
    // The last line may lack its line end; it is passed on unless the callback has asked to stop.
    if (go && !pending.empty()) line(++number, std::string_view(pending));
  }

 private:
  std::string path_;
  bool keep_;
  int fd_ = -1;
  bool seekable_ = false;
  // Counts the passes begun; only the first one reads from a stream.
  int passes_ = 0;
  std::string kept_;
};

// ---- send --------------------------------------------------------------------------------------

struct SendOptions {
  CanSide side;
  std::vector<std::string> frames;
  uint64_t repeat = 1;
  // Tells an explicit --repeat 1 from the default, which the value alone cannot. AddCanCommands
  // sets it before the callback can run.
  CLI::Option* repeatOption = nullptr;
  uint64_t interval = 0;
  uint8_t flags = 0;
  std::vector<std::string> dbc;
  bool strictDbc = false;
};

// One line of standard input: a frame (123#DEADBEEF), or a log line as dump prints it and
// candump logs hold, "(1700000000.000123) can0 123#DEADBEEF" with any further fields.
std::optional<FrameKind> ParseInputLine(std::string_view text, CanFrame* frame, std::string* why) {
  // Expects a line with something other than blanks in it: for a blank one `first` would be npos
  // and the substr below would throw. RunSend skips such lines before calling.
  std::size_t first = text.find_first_not_of(" \t");
  if (first != std::string_view::npos && text[first] == '(') {
    std::optional<LogEntry> entry = ParseLogLine(text, why);
    if (!entry) return std::nullopt;
    return ParseAnyFrame(entry->frame, frame, why);
  }
  // Only the first word is parsed, so "123#11 note" gives the frame 123#11.
  std::string_view field = text.substr(first);
  field = field.substr(0, field.find_first_of(" \t"));
  return ParseAnyFrame(field, frame, why);
}

void RunSend(Context& context, const SendOptions& options) {
  // Frames come from standard input for "-", and for no frame at all unless it is a terminal
  // (where a user who typed no frame gets told).
  bool fromInput = options.frames.empty() ? !::isatty(0)
                                          : std::find(options.frames.begin(), options.frames.end(),
                                                      "-") != options.frames.end();
  // Reached with no frames only on a terminal; otherwise an empty list means standard input.
  if (options.frames.empty() && !fromInput) {
    UsageFail("send needs frames: ID#DATA arguments, or - to read them from standard input");
  }
  if (fromInput && options.frames.size() > 1) {
    UsageFail("- reads every frame from standard input: give it alone, without ID#DATA");
  }
  if (fromInput && options.repeatOption->count() > 0) {
    UsageFail(
        "--repeat takes frames given as arguments: standard input is sent once as it "
        "comes");
  }
  std::vector<CanFrame> frames;
  if (!options.dbc.empty()) {  // MESSAGE SIGNAL=VALUE ...
    if (options.frames.empty() || fromInput) {
      UsageFail("send --dbc needs MESSAGE and its SIGNAL=VALUE arguments");
    }
    // The first argument is the message and the rest are its signals, so --dbc always yields one
    // frame, which --repeat can still send several times.
    frames.push_back(EncodeFrame(LoadDbcFiles(options.dbc, options.strictDbc, context.io.err),
                                 options.frames.front(),
                                 {options.frames.begin() + 1, options.frames.end()}));
  } else if (!fromInput) {
    for (const std::string& text : options.frames) {
      // Every argument is parsed before an adapter or server is opened, so one bad frame in the
      // list means that none is sent.
      std::string why;
      std::optional<CanFrame> frame = ParseFrame(text, &why);
      if (!frame) UsageFail("bad frame " + why);
      frames.push_back(*frame);
    }
  }
  // The checks on options end here; the next steps may open a device or a connection, so new
  // checks belong above them.
  RefuseFlagsWithServer(options.side, options.flags);
  CanSideChoice choice = ChooseCanSide(options.side, context.globals);

  Transmitter transmitter(context, options.side, choice, options.flags);
  bool first = true;
  // Waits before each frame but the first, so there is no pause after the last one. Two frames
  // with --repeat 3 and --interval 10 make six sends with five pauses of 10 ms.
  auto pace = [&] {
    if (!first && options.interval > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.interval));
    }
    first = false;
  };
  if (fromInput) {
    // Line by line as they arrive, so that a dump piped in goes out frame by frame.
    LogLines lines("-", false);
    uint64_t sent = 0;
    uint64_t skipped = 0;
    lines.ForEach([&](std::size_t number, std::string_view text) {
      // Blank lines are passed over but still counted in `number`.
      if (text.find_first_not_of(" \t") == std::string_view::npos) return true;
      std::string where = "standard input line " + std::to_string(number) + ": ";
      CanFrame frame;
      std::string why;
      std::optional<FrameKind> kind = ParseInputLine(text, &frame, &why);
      if (!kind) {
        // Lines are sent as they are read, so earlier frames are already out when a bad one turns
        // up; the message gives their number to let the user resume.
        Fail(where + why + "; " + std::to_string(sent) + " frames before it were sent");
      }
      // A valid frame of a kind that cannot be sent is counted and passed over without a pause,
      // and does not end the command as an unreadable line does.
      if (*kind != FrameKind::kClassic) {
        ++skipped;
        return true;
      }
      pace();
      transmitter.Send(frame, where);
      ++sent;
      return true;
    });
    if (skipped > 0) {
      context.io.err << "qlcan: skipped " << skipped
                     << " frames of standard input the adapter cannot send (remote, CAN FD, "
                        "CAN XL or error frames)\n";
    }
    return;
  }
  // With --repeat 0 the loop does not run, though the side has been opened and set up by then.
  for (uint64_t round = 0; round < options.repeat; ++round) {
    for (const CanFrame& frame : frames) {
      pace();
      transmitter.Send(frame, "");
    }
  }
}

struct DumpOptions {
  CanSide side;
  uint64_t count = 0;  // 0: no limit
  uint64_t timeoutMicros = 0;
  // Needed to tell --timeout 0 from no time-out at all; timeoutMicros is 0 in both cases.
  CLI::Option* timeoutOption = nullptr;
  std::string log;
  std::string pcap;
  std::vector<std::string> filters;
  bool adapterTime = false;
  std::vector<std::string> dbc;
  bool strictDbc = false;
};

int64_t HostMicros() {
  // Wall-clock time, for stamps in logs and captures. It can jump when the clock is set, so
  // time-outs and replay timing use steady_clock instead.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where dump writes besides standard output: the log and the capture file, each checked on
// every flush.
class DumpFiles {
 public:
  // Keeps references to both arguments, which must outlive it. The DBC files are loaded before the
  // log is opened, so a failure there leaves an existing log file untouched.
  DumpFiles(Context& context, const DumpOptions& options) : context_(context), options_(options) {
    if (!options.dbc.empty()) {
      database_ = LoadDbcFiles(options.dbc, options.strictDbc, context.io.err);
      annotator_.emplace(database_, context.globals.json);
    }
    // Opening truncates an existing file. For "-" nothing is opened, because Write prints the same
    // lines to standard output anyway.
    if (!options.log.empty() && options.log != "-") {
      log_.open(options.log, std::ios::out | std::ios::trunc);
      if (!log_) Fail("cannot write the log file " + options.log + ": check the path");
    }
    // Set before the header is written, since Pcap() picks its stream by this flag.
    pcapToOut_ = options.pcap == "-";
    if (!options.pcap.empty() && !pcapToOut_) {
      pcap_.open(options.pcap, std::ios::out | std::ios::trunc | std::ios::binary);
      if (!pcap_) Fail("cannot write the capture file " + options.pcap + ": check the path");
    }
    // The header goes out first and only once, so a capture without any frame still consists of
    // its header.
    if (!options.pcap.empty()) Pcap() << PcapFileHeader();
  }

  void Write(int64_t micros, const CanFrame& frame, uint32_t stamp) {
    std::string line = FormatLogLine(micros, frame);
    // Standard output carries the lines, unless it carries the capture; "--log -" is the lines.
    if (!pcapToOut_) {
      // A copy, because the stamp and the signals are for standard output only; the log file gets
      // the plain line, which replay can read.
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
  // Only meaningful with --pcap: without it, pcap_ is a stream that was never opened.
  std::ostream& Pcap() { return pcapToOut_ ? context_.io.out : pcap_; }

  Context& context_;
  const DumpOptions& options_;
  std::ofstream log_;
  std::ofstream pcap_;
  bool pcapToOut_ = false;
  dbc::Database database_;
  // Declared after database_, from which it is built, so it is also destroyed before it. The order
  // of these two members matters.
  std::optional<FrameAnnotator> annotator_;  // with --dbc
};

// The longest a dump waits for data in one call: the bound on how late it sees Ctrl-C.
constexpr uint32_t kWaitSliceMs = 200;

// The timeout in microseconds when one was given.
std::optional<int64_t> DumpTimeout(const DumpOptions& options) {
  // Goes by the option's presence, so --timeout 0 is a time-out that has already run out.
  if (options.timeoutOption->count() == 0) return std::nullopt;
  return static_cast<int64_t>(options.timeoutMicros);
}

// What a dump ends with when --count frames did not arrive.
void FailShortOfCount(const DumpOptions& options, uint64_t received) {
  // Writes the time without trailing zeros. For 1050000 the whole part is 1 and the fraction
  // 50000; adding 1000000 and dropping the first digit keeps the leading zero, "050000", which is
  // cut to "05", giving "1.05". For 2000000 there is no fraction, and "2" stands alone.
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
  // Declared first and so destroyed last: Ctrl-C stays a mere flag until the connection and the
  // files are gone.
  InterruptFlag interrupt;
  DumpFiles files(context, options);
  ServerClient server(address, true);
  std::optional<int64_t> timeout = DumpTimeout(options);
  // Taken after the connection object is built, so the time spent there does not count against
  // --timeout.
  auto start = std::chrono::steady_clock::now();
  uint64_t received = 0;
  while (!interrupt.Raised() && (options.count == 0 || received < options.count)) {
    int64_t slice = kWaitSliceMs;
    if (timeout) {
      int64_t left = *timeout - std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
      // Tested on each round, frame or not, so a busy bus cannot carry the dump past its time-out.
      if (left <= 0) break;
      // Rounded up to whole milliseconds: 1500 us left wait 2 ms, where rounding down would wait
      // too short and go round again. 350000 us are cut to the 200 ms slice.
      slice = std::clamp<int64_t>((left + 999) / 1000, 1, kWaitSliceMs);
    }
    CanFrame frame;
    int64_t micros = 0;
    // An empty slice means that the dump has caught up, which is when the output is flushed.
    if (server.Receive(static_cast<int>(slice), &frame, &micros) == ServerClient::Got::kNothing) {
      files.Flush();
      continue;
    }
    // Frames that the filters reject do not count towards --count.
    if (!Passes(filters, frame)) continue;
    ++received;
    // The 0 stands for the adapter's stamp and is not printed: RunDump refuses --adapter-time
    // together with a server.
    files.Write(micros, frame, 0);
  }
  files.Flush();
  // Ending early by Ctrl-C is the user's choice and no failure; running out of time before the
  // count is one.
  if (options.count > 0 && received < options.count && !interrupt.Raised()) {
    FailShortOfCount(options, received);
  }
}

// Dump's end of the receive loop: filters, counts and prints the frames, warns about what the
// library dropped and about failed reads, and ends the loop at the count, the time-out or Ctrl-C.
class DumpPrinter : public ReceiveSink {
 public:
  // Keeps references to the context, files, filters and flag, so RunDump declares them before the
  // printer. The time-out starts to run here, after the adapter has been set up.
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
    // Done() is tested before each frame, so --count is exact within a batch: with 3 frames still
    // wanted, a batch of 50 that all pass prints 3 and leaves the rest.
    for (std::size_t i = 0; i < count && !Done(); ++i) {
      // The wire identifier is read under the mode given to SetUpCan; another mode here could
      // misread it.
      CanFrame frame = FromWire(frames[i].id, frames[i].dlc, frames[i].data, idMode_);
      if (!Passes(filters_, frame)) continue;
      ++printed_;
      files_.Write(HostMicros(), frame, frames[i].stamp);
    }
    // The time-out is tested after each batch as well, because CaughtUp may not get its turn while
    // frames keep coming. Left() is -1 without a time-out, which goes on like time remaining.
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

  // Returns how long to wait for data, or nothing to end the dump. With 350000 us left and a slice
  // of 200 it returns 200; with 1 us left it returns 1.
  std::optional<uint32_t> CaughtUp(uint32_t sliceMs) override {
    // What was printed reaches its readers now, not after every frame.
    files_.Flush();
    // Tested after the flush, so what was printed is out before the dump ends.
    if (Done()) return std::nullopt;
    int64_t left = Left();
    if (left == 0) return std::nullopt;
    // Waits in slices, so that Ctrl-C and --timeout end the dump promptly; the last one is
    // rounded up to a whole millisecond, so that the loop does not spin through its last one.
    return left < 0 ? sliceMs
                    : static_cast<uint32_t>(std::min<int64_t>((left + 999) / 1000, sliceMs));
  }

  // Only records the message: RunDump raises it after flushing, so the frames received before the
  // failure still reach their files.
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
    // -1 must stay distinct from 0, which means that the time is up; the max below keeps an
    // overrun from turning negative and passing for no time-out.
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

// Checks the options, chooses the side, then opens things in order. All usage errors come before
// the first file is truncated or device opened.
void RunDump(Context& context, const DumpOptions& options) {
  std::optional<int64_t> timeout = DumpTimeout(options);
  std::vector<IdFilter> filters;
  // All --filter options go into one list, which stays empty when none is given.
  for (const std::string& text : options.filters) {
    std::string why;
    if (!ParseFilters(text, &filters, &why)) UsageFail("bad --filter " + why);
  }
  // Standard output then holds binary records instead of lines, so there is no place for a stamp.
  if (options.pcap == "-" && options.adapterTime) {
    UsageFail("--adapter-time has no place in a capture on standard output (--pcap -)");
  }
  if (options.pcap == "-" && options.log == "-") {
    UsageFail(
        "--pcap - and --log - would both write to standard output: give one of them a "
        "file");
  }
  if (options.log == "-" && options.adapterTime) {
    UsageFail(
        "--adapter-time has no place in a log on standard output (--log -): give the log "
        "a file");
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

  // Outlives the adapter object below, so Ctrl-C cannot kill the process while the adapter is
  // being closed.
  InterruptFlag interrupt;
  // Comes before DumpFiles, so a failure to choose an adapter does not truncate an existing log or
  // capture.
  std::string serial = ChooseAdapter(context.globals);
  DumpFiles files(context, options);
  OpenAdapter open(serial);
  uint8_t idMode = SetUpCan(options.side, choice.setup, serial);

  // --count 0 becomes no count at all; passed on as 0 it would make Done() true from the start.
  std::optional<uint64_t> count;
  if (options.count > 0) count = options.count;
  DumpPrinter printer(context, files, filters, interrupt, count, timeout, idMode, serial);
  ReceiveLocks noLocks;  // one thread
  ReceiveSettings settings;
  settings.waitSliceMs = kWaitSliceMs;
  ReceiveLoop(printer, noLocks, settings).Run();
  // Writes out what is still buffered before either failure below is raised.
  files.Flush();
  // Comes before the count check, so a lost adapter is named as the cause rather than a shortfall
  // of frames.
  if (!printer.Failure().empty()) Fail(printer.Failure());
  if (count && printer.Printed() < *count && !interrupt.Raised()) {
    FailShortOfCount(options, printer.Printed());
  }
}

// ---- replay ------------------------------------------------------------------------------------

struct ReplayOptions {
  CanSide side;
  std::string file;
  uint64_t loop = 1;
  std::string interface;
  uint8_t flags = 0;
  bool noWait = false;
  bool verbose = false;
};

// One line of the log as the replay sees it.
struct Logged {
  int64_t micros = 0;
  // An optional, so that blank lines can be told from the frame kinds and passed over by both
  // passes.
  std::optional<FrameKind> kind;  // nothing for an empty line
  bool otherInterface = false;
  CanFrame frame;
};

// Used by both passes of RunReplay, so they agree on which lines count. A line that cannot be
// parsed ends the command, whatever interface it belongs to.
Logged ParseLogged(const std::string& path, std::size_t number, std::string_view text,
                   const std::string& interface) {
  Logged logged;
  if (text.find_first_not_of(" \t") == std::string_view::npos) return logged;
  std::string why;
  std::optional<LogEntry> entry = ParseLogLine(text, &why);
  // `why` is filled by whichever of the two parsers failed, so one check of logged.kind below
  // covers both.
  if (entry) logged.kind = ParseAnyFrame(entry->frame, &logged.frame, &why);
  if (!logged.kind) {
    Fail(path + " line " + std::to_string(number) + ": " + why + "; nothing was sent");
  }
  logged.micros = entry->micros;
  // Without --interface no line is of another interface, and every logged bus is sent to the one
  // side in use.
  logged.otherInterface = !interface.empty() && entry->interface != interface;
  return logged;
}

void RunReplay(Context& context, const ReplayOptions& options) {
  RefuseFlagsWithServer(options.side, options.flags);
  CanSideChoice choice = ChooseCanSide(options.side, context.globals);
  InterruptFlag interrupt;
  // `keep` is true because the log is read at least twice, once to check it and once for each
  // loop.
  LogLines lines(options.file, true);
  const std::string& name = lines.Name();

  // The whole log is checked before anything is sent.
  uint64_t total = 0, remote = 0, fd = 0, xl = 0, error = 0, other = 0;
  // Always returns true, so the pass reaches the end of the log; for a pipe the later passes
  // depend on that, as they replay what this one kept.
  lines.ForEach([&](std::size_t number, std::string_view text) {
    Logged logged = ParseLogged(name, number, text, options.interface);
    if (!logged.kind) return true;
    ++total;
    // Tested first, so a remote frame of another interface counts only as `other`. Each frame
    // falls into one class at most, and the sum below counts none twice.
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
  // With 2 remote frames and 1 of another interface among 10, the message says "skipping 3 of 10"
  // and gives "2 remote, 1 of other interfaces" as the kinds.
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
    context.io.err << "qlcan: " << name << ": skipping " << skipped << " of " << total
                   << " frames the adapter cannot send (" << kinds << ")\n";
  }

  // Opened only now, after the whole log has been parsed, so a bad line is found before the
  // adapter or server is touched.
  Transmitter transmitter(context, options.side, choice, options.flags);
  for (uint64_t loop = 0; loop < options.loop && !interrupt.Raised(); ++loop) {
    // Each pass keeps the log's time between frames, counted from its first line.
    auto start = std::chrono::steady_clock::now();
    // Taken anew in each pass, together with `start`, so the next pass begins as soon as the last
    // frame of the one before is sent.
    std::optional<int64_t> first;
    lines.ForEach([&](std::size_t number, std::string_view text) {
      Logged logged = ParseLogged(name, number, text, options.interface);
      if (!logged.kind) return true;
      // Set by the first line that is not blank, even if its frame is then skipped. With a first
      // stamp of 100.000000, a frame at 100.250000 is due 250 ms after the start.
      if (!first) first = logged.micros;
      if (logged.kind != FrameKind::kClassic || logged.otherInterface) return true;
      if (!options.noWait) {
        // A log whose time runs backwards sends at once; the wait is cut into slices so that
        // Ctrl-C ends it.
        auto due = start + std::chrono::microseconds(std::max<int64_t>(0, logged.micros - *first));
        // The due time is counted from the start of the pass, not from the previous frame, so
        // delays in sending do not add up. A frame that is already late goes out without a wait.
        for (auto now = std::chrono::steady_clock::now(); now < due && !interrupt.Raised();
             now = std::chrono::steady_clock::now()) {
          std::this_thread::sleep_until(std::min(due, now + std::chrono::milliseconds(50)));
        }
      }
      // Needed after the wait, which Ctrl-C can cut short: without it the frame would go out ahead
      // of its time. Returning false also ends the reading of the log.
      if (interrupt.Raised()) return false;
      transmitter.Send(logged.frame, name + " line " + std::to_string(number) + ": ");
      // Printed after the send has succeeded, with the host's time rather than the one in the log.
      if (options.verbose) context.io.out << FormatLogLine(HostMicros(), logged.frame) << '\n';
      return true;
    });
  }
}

// ---- bitrates ----------------------------------------------------------------------------------

const char* StateName(BitrateSource::State state) {
  // Without a default, a compiler can point out a state that was added but not named here.
  switch (state) {
    case BitrateSource::State::kUnset:
      return "not set";
    case BitrateSource::State::kAbsent:
      return "absent";
    case BitrateSource::State::kRead:
      return "read";
  }
  return "";
}

// The text form is a table itself: each entry a line with its origin as a comment, so that the
// output can be saved as a table of its own.
void RunBitrates(Context& context) {
  // Entries refer to their source by index into table.sources, which both forms use to name the
  // file.
  BitrateTableInUse table = LoadBitrateTable();
  if (context.globals.json) {
    Json sources = Json::array();
    for (const BitrateSource& source : table.sources) {
      // An empty path becomes a JSON null. The state is the same word as in the text form.
      sources.push_back({{"origin", source.origin},
                         {"path", source.path.empty() ? Json() : Json(source.path)},
                         {"state", StateName(source.state)}});
    }
    Json entries = Json::array();
    for (const auto& [bitrate, entry] : table.entries) {
      entries.push_back({{"bitrate", bitrate},
                         {"setup", entry.setup},
                         {"file", table.sources[entry.source].path},
                         {"line", entry.line}});
    }
    context.io.out << JsonText({{"sources", sources}, {"entries", entries}}) << "\n";
    return;
  }
  for (const BitrateSource& source : table.sources) {
    context.io.out << "# " << source.origin;
    // Left out when it equals the origin, so that a source known only by its path is not named
    // twice.
    if (!source.path.empty() && source.path != source.origin) context.io.out << " " << source.path;
    context.io.out << ": " << StateName(source.state) << "\n";
  }
  // Only the text form gives this hint; in JSON an empty table is an empty array. The line starts
  // with #, so the saved output still reads as a table.
  if (table.entries.empty()) {
    context.io.out << "# no entries: add lines such as \"500k = 0x...\" with the adapter "
                      "firmware's set-up value for that rate to one of these files\n";
  }
  for (const auto& [bitrate, entry] : table.entries) {
    context.io.out << bitrate << " = " << Hex32(entry.setup) << "  # "
                   << table.sources[entry.source].path << ":" << entry.line << "\n";
  }
}

}  // namespace

void AddCanCommands(CLI::App& app, Context& context) {
  // Shared with the callback, which keeps the options alive for as long as the app exists. The
  // parser fills them before it calls RunSend.
  auto send = std::make_shared<SendOptions>();
  CLI::App* sendCommand = app.add_subcommand(
      "send", "send CAN frames: 123#DEADBEEF (standard), 1F334455#11 (extended)");
  sendCommand
      ->add_option("frames", send->frames,
                   "frames in ID#DATA notation; - (or none, with standard input not a terminal) "
                   "reads them from standard input, one a line, as frames or as log lines that "
                   "dump prints; with --dbc: MESSAGE SIGNAL=VALUE ...")
      ->type_name("ID#DATA");
  // One FILE per --dbc, without extra arguments: otherwise the option, being a list, could take
  // the MESSAGE and SIGNAL=VALUE words that follow it. TakeAll lets --dbc itself be repeated.
  sendCommand
      ->add_option("--dbc", send->dbc,
                   "DBC FILE: send MESSAGE with the signal values given (numbers or labels); "
                   "signals not given take their start value")
      ->type_name("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddStrictDbcOption(sendCommand, send->strictDbc);
  // The returned option is kept because RunSend refuses any explicit --repeat with standard input.
  send->repeatOption =
      sendCommand->add_option("--repeat", send->repeat, "send the frames N times (default 1)")
          ->transform(NumberIn(0, 0xFFFFFFFF))
          ->type_name("N");
  sendCommand->add_option("--interval", send->interval, "pause in ms between frames (default 0)")
      ->transform(NumberIn(0, 3600000))
      ->type_name("MS");
  sendCommand->add_option("--flags", send->flags, "flags nibble for the firmware, 0 to 15")
      ->transform(NumberIn(0, 15))
      ->type_name("N");
  AddCanSideOptions(sendCommand, send->side);
  sendCommand->callback([&context, send] { RunSend(context, *send); });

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
  // Stored in microseconds, so 0.5 becomes 500000; the option itself is kept for DumpTimeout.
  dump->timeoutOption = dumpCommand
                            ->add_option("--timeout", dump->timeoutMicros,
                                         "stop after SECONDS (fractions allowed: 0.5)")
                            ->transform(SecondsAsMicros())
                            ->type_name("SECONDS");
  dumpCommand
      ->add_option("--log", dump->log,
                   "also write the frames to a candump log FILE; - writes the log lines to "
                   "standard output (what dump prints without --adapter-time)")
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
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddStrictDbcOption(dumpCommand, dump->strictDbc);
  dumpCommand->add_flag("--adapter-time", dump->adapterTime,
                        "append the adapter's 32-bit time stamp as stamp=N");
  AddCanSideOptions(dumpCommand, dump->side);
  dumpCommand->callback([&context, dump] { RunDump(context, *dump); });

  auto replay = std::make_shared<ReplayOptions>();
  CLI::App* replayCommand = app.add_subcommand(
      "replay", "send the frames of a candump log FILE with the log's timing");
  replayCommand
      ->add_option("file", replay->file,
                   "candump log: (SECONDS) INTERFACE ID#DATA lines; - reads it from standard "
                   "input")
      ->required()
      ->type_name("FILE");
  // Starts at 1, unlike --repeat of send, so a replay makes at least one pass unless it is
  // interrupted.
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
  AddCanSideOptions(replayCommand, replay->side);
  replayCommand->callback([&context, replay] { RunReplay(context, *replay); });
}

void AddBitratesCommand(CLI::App& app, Context& context) {
  CLI::App* command = app.add_subcommand(
      "bitrates", "print the bit-rate table in use (--bitrate's set-up values) and their files");
  command->footer(
      "Tables are read from $QLCAN_BITRATES, ${XDG_CONFIG_HOME:-$HOME/.config}/qlcan/bitrates\n"
      "and /etc/qlcan/bitrates, in this order; a rate takes its value from the first that has\n"
      "it. One entry a line: RATE = VALUE, RATE in bits per second (500000, 500k, 1M), VALUE\n"
      "the adapter firmware's 32-bit set-up value (decimal or 0x hex); # starts a comment.");
  command->callback([&context] { RunBitrates(context); });
}

}  // namespace qlcli
