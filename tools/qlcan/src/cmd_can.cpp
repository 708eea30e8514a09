// send and dump: CAN frames in the usual Linux tools' notation.
#include <qlcan.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "commands.h"
#include "frame_text.h"

namespace qlcli {
namespace {

// A handler may portably write only such a type, and volatile makes the loop read it afresh. The
// flag is shared by the whole process, so only one InterruptFlag should exist at a time.
volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) {
  gInterrupted = 1;
}

// Ctrl-C sets a flag for the receive loop while a dump runs, so that the dump ends between two
// frames and closes the adapter.
class InterruptFlag {
 public:
  // Clearing the flag lets a later dump in the same process start even if an earlier one was
  // interrupted.
  InterruptFlag() : previous_(std::signal(SIGINT, OnInterrupt)) { gInterrupted = 0; }
  ~InterruptFlag() { std::signal(SIGINT, previous_); }
  // A copy's destructor would put the old handler back while the original still relies on its own.
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;
  bool Raised() const { return gInterrupted != 0; }

 private:
  void (*previous_)(int);
};

// Values stay text until the command runs, so that parsing them can name the option in its error.
struct SetupOptions {
  std::string setup = "0";
  std::string idMode = "0";
};

void AddSetupOptions(CLI::App* command, SetupOptions& options) {
  command
      ->add_option("--setup", options.setup,
                   "set-up value of the CAN side, passed to the firmware (default 0)")
      ->type_name("VALUE");
  command
      ->add_option("--id-mode", options.idMode,
                   "identifier mode: 1 marks every identifier extended (default 0)")
      ->type_name("N");
}

// Opens the adapter and sets up its CAN side; returns the identifier mode in force.
uint8_t SetUpCan(const SetupOptions& options, const std::string& serial) {
  uint32_t setup = static_cast<uint32_t>(ParseNumber(options.setup, 0xFFFFFFFF, "--setup"));
  // The limit of 0xFF is what keeps the cast to eight bits from losing anything.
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
};

// All arguments are parsed before an adapter is chosen, so a mistake in the last frame means that
// none is sent.
void RunSend(Context& context, const SendOptions& options) {
  std::vector<CanFrame> frames;
  for (const std::string& text : options.frames) {
    std::string why;
    std::optional<CanFrame> frame = ParseFrame(text, &why);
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
      // The pause falls between frames, also across rounds, but not before the first or after the
      // last: two frames with --repeat 3 and --interval 100 make six sends and five pauses, 500 ms
      // in all.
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
  bool adapterTime = false;
};

// Seconds with up to six decimals (at most 10^8 s, three years), as microseconds.
int64_t ParseSeconds(const std::string& text, const std::string& what) {
  constexpr int64_t kMaxSeconds = 100000000;
  auto refuse = [&] {
    UsageFail(what + " '" + text + "' is not a number of seconds from 0 to " +
              std::to_string(kMaxSeconds) + " such as 2 or 0.5");
  };
  // Without a dot, find gives npos and substr takes the whole text.
  std::size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Nine digits at most keep the multiplication by 1000000 well inside 64 bits. A sign or a second
  // dot is refused as a non-digit; "2." and ".5" pass, "." alone does not.
  if (fraction.size() > 6 || (whole.empty() && fraction.empty()) || whole.size() > 9 ||
      (whole + fraction).find_first_not_of("0123456789") != std::string::npos) {
    refuse();
  }
  int64_t micros = whole.empty() ? 0 : std::stoll(whole) * 1000000;
  // Padding on the right turns the digits into microseconds: "0.5" becomes "500000", and "1.25"
  // gives 1000000 + 250000.
  fraction.resize(6, '0');
  micros += std::stoll(fraction);
  // The digit check still lets through 999999999, so the real limit is applied here, fraction
  // included.
  if (micros > kMaxSeconds * 1000000) refuse();
  return micros;
}

// Wall-clock time for the log lines; the timeout uses the steady clock instead, which a change of
// the system time does not move.
int64_t HostMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void RunDump(Context& context, const DumpOptions& options) {
  std::optional<uint64_t> count;
  if (!options.count.empty()) count = ParseCount(options.count, 0xFFFFFFFF, "--count");
  std::optional<int64_t> timeout;
  if (!options.timeout.empty()) timeout = ParseSeconds(options.timeout, "--timeout");

  // Declared before the adapter is opened and so destroyed after it: Ctrl-C only sets the flag
  // during set-up and closing too.
  InterruptFlag interrupt;
  std::string serial = ChooseAdapter(context.globals);
  std::ofstream log;
  if (!options.log.empty()) {
    // An existing log is emptied here, before the adapter is opened, so a bad path fails without
    // setting up the CAN side.
    log.open(options.log, std::ios::out | std::ios::trunc);
    if (!log) Fail("cannot write the log file " + options.log + ": check the path");
  }
  OpenAdapter open(serial);
  uint8_t idMode = SetUpCan(options.setup, serial);

  // Taken after the set-up, so that opening the adapter does not use up the timeout.
  auto start = std::chrono::steady_clock::now();
  uint64_t received = 0;
  std::string failure;
  while (!interrupt.Raised() && (!count || received < *count)) {
    // Checked on every pass, so a busy bus cannot hold off the timeout; 0 ends the dump before the
    // first receive.
    if (timeout &&
        std::chrono::steady_clock::now() - start >= std::chrono::microseconds(*timeout)) {
      break;
    }
    uint32_t id = 0;
    uint8_t dlc = 0;
    uint8_t data[8] = {};
    uint32_t stamp = 0;
    int32_t result = qlCAN_Recv(&id, &dlc, data, &stamp);
    if (result == 1) {
      // An empty receive queue and a failed queue query look alike to qlCAN_Recv; the queue
      // query of its own tells an unplugged adapter from an idle bus.
      if (qlUSB_GetQueueStatus() < 0) {
        failure = "receiving failed: adapter " + serial + " stopped answering; check the cable";
        break;
      }
      // Idle bus: a short sleep keeps the poll from taking a whole core.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // Such a frame does not count towards --count.
    if (result == 5) {
      context.io.err << "qlcan: a frame arrived incomplete and was dropped\n";
      continue;
    }
    if (result != 0) {
      failure = "receiving failed: the USB receive queue query failed (code " +
                std::to_string(result) + "); check the cable";
      break;
    }
    ++received;
    std::string line = FormatLogLine(HostMicros(), FromWire(id, dlc, data, idMode));
    context.io.out << line;
    if (options.adapterTime) context.io.out << " stamp=" << stamp;
    // endl flushes each line, so a reader at the other end of a pipe sees the frame at once.
    context.io.out << std::endl;
    if (log.is_open()) {
      // The log gets the line without the stamp, which keeps it in plain candump form. Checking
      // after each frame ends the dump at a write error instead of running on without a log.
      log << line << "\n";
      CheckWritten(log, "the log file " + options.log);
    }
  }
  if (!failure.empty()) Fail(failure);
  // With a count, no failure and no Ctrl-C, only the timeout can have ended the loop early, so its
  // text is there to print. For example, 7 frames with --count 10 --timeout 2 fail with "only 7 of
  // 10". A timeout without a count is a normal end.
  if (count && received < *count && !interrupt.Raised()) {
    Fail("only " + std::to_string(received) + " of " + std::to_string(*count) +
         " frames arrived within " + options.timeout + " s");
  }
}

}  // namespace

void AddCanCommands(CLI::App& app, Context& context) {
  // The options are bound by reference and filled during parsing, after this function has
  // returned. The callback's copy of the shared pointer keeps them alive until then; the context
  // is captured by reference and must outlive the app.
  auto send = std::make_shared<SendOptions>();
  CLI::App* sendCommand = app.add_subcommand(
      "send", "send CAN frames: 123#DEADBEEF (standard), 1F334455#11 (extended)");
  sendCommand->add_option("frames", send->frames, "frames in ID#DATA notation")
      ->required()
      ->type_name("ID#DATA");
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
  dumpCommand->add_option("--timeout", dump->timeout, "stop after SECONDS")->type_name("SECONDS");
  dumpCommand->add_option("--log", dump->log, "also write the frames to a candump log FILE")
      ->type_name("FILE");
  dumpCommand->add_flag("--adapter-time", dump->adapterTime,
                        "append the adapter's 32-bit time stamp as stamp=N");
  AddSetupOptions(dumpCommand, dump->setup);
  dumpCommand->callback([&context, dump] { RunDump(context, *dump); });
}

}  // namespace qlcli
