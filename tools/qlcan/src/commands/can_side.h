// What send, dump and replay share: the CAN side (an adapter set up with --setup or --bitrate, or
// a socketcand server's bus), Ctrl-C between frames, and the lines of a log or standard input.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "frame_text.h"
#include "server_client.h"
#include "setup_options.h"

namespace qlcli {

// Ctrl-C sets a flag for the receive loop while a dump runs, so that the dump ends between two
// frames and closes the adapter.
class InterruptFlag {
 public:
  InterruptFlag();
  ~InterruptFlag();
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;
  bool Raised() const;

 private:
  void (*previous_)(int);
};

// Where frames go and come from: the adapter, set up with --setup or --bitrate, or a socketcand
// server's bus (--server), which has its adapter set up already.
struct CanSide {
  CanSetupOptions setup;
  std::string server;
};

void AddCanSideOptions(CLI::App* command, CanSide& side);

// What the checks before any traffic leave: the server to use, or the set-up value for the
// adapter.
struct CanSideChoice {
  std::optional<socketcand::ServerAddress> server;
  uint32_t setup = 0;
};

CanSideChoice ChooseCanSide(const CanSide& side, const Globals& globals);

// Sets up the open adapter's CAN side; returns the identifier mode in force.
uint8_t SetUpCan(const CanSide& side, uint32_t setup, const std::string& serial);

// Frames go to the adapter, or to a server's bus.
class Transmitter {
 public:
  Transmitter(Context& context, const CanSide& side, const CanSideChoice& choice, uint8_t flags);
  ~Transmitter();
  Transmitter(const Transmitter&) = delete;
  Transmitter& operator=(const Transmitter&) = delete;

  // Sends `frame`; `where` ("", "LOG line 4: ") begins the message when it fails.
  void Send(const CanFrame& frame, const std::string& where);

 private:
  uint8_t flags_;
  std::string serial_;
  std::unique_ptr<OpenAdapter> open_;
  std::unique_ptr<ServerClient> server_;
};

void RefuseFlagsWithServer(const CanSide& side, uint8_t flags);

// The host's clock in microseconds since the epoch.
int64_t HostMicros();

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
    fd_ = path == "-" ? ::dup(0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail("cannot read the log " + path_ + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
      ::close(fd_);
      Fail("cannot read the log " + path_ + ": it is a directory; give a file");
    }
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
        if (!seekable_ && keep_) {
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
  bool keep_;
  int fd_ = -1;
  bool seekable_ = false;
  int passes_ = 0;
  std::string kept_;
};

// The sub-commands of the CAN family, in the order they are listed.
void AddSendCommand(CLI::App& app, Context& context);
void AddDumpCommand(CLI::App& app, Context& context);
void AddReplayCommand(CLI::App& app, Context& context);

}  // namespace qlcli
