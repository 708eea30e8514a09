// replay: the frames of a candump log sent with the log's timing.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "can_side.h"
#include "frame_text.h"
#include "options.h"

namespace qlcli {
namespace {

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
  RefuseFlagsWithServer(options.side, options.flags);
  CanSideChoice choice = ChooseCanSide(options.side, context.globals);
  InterruptFlag interrupt;
  LogLines lines(options.file, true);
  const std::string& name = lines.Name();

  // The whole log is checked before anything is sent.
  uint64_t total = 0, remote = 0, fd = 0, xl = 0, error = 0, other = 0;
  lines.ForEach([&](std::size_t number, std::string_view text) {
    Logged logged = ParseLogged(name, number, text, options.interface);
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
    context.io.err << "qlcan: " << name << ": skipping " << skipped << " of " << total
                   << " frames the adapter cannot send (" << kinds << ")\n";
  }

  Transmitter transmitter(context, options.side, choice, options.flags);
  for (uint64_t loop = 0; loop < options.loop && !interrupt.Raised(); ++loop) {
    // Each pass keeps the log's time between frames, counted from its first line.
    auto start = std::chrono::steady_clock::now();
    std::optional<int64_t> first;
    lines.ForEach([&](std::size_t number, std::string_view text) {
      Logged logged = ParseLogged(name, number, text, options.interface);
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
      transmitter.Send(logged.frame, name + " line " + std::to_string(number) + ": ");
      if (options.verbose) context.io.out << FormatLogLine(HostMicros(), logged.frame) << '\n';
      return true;
    });
  }
}

}  // namespace

void AddReplayCommand(CLI::App& app, Context& context) {
  auto replay = std::make_shared<ReplayOptions>();
  CLI::App* replayCommand =
      app.add_subcommand("replay", "send the frames of a candump log FILE with the log's timing");
  replayCommand
      ->add_option("file", replay->file,
                   "candump log: (SECONDS) INTERFACE ID#DATA lines; - reads it from standard "
                   "input")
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
  AddCanSideOptions(replayCommand, replay->side);
  replayCommand->callback([&context, replay] { RunReplay(context, *replay); });
}

}  // namespace qlcli
