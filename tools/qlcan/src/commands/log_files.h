// Log files of every format for the commands: reading FILE or standard input (-) in the format
// its extension, --input-format or its first bytes tell, writing FILE or standard output in the
// format of its extension or --format; unreadable lines reported the same way by every command.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "frame_text.h"
#include "log_formats.h"

namespace qlcli {

// A readable format by --input-format NAME (usage failure for an unknown or unreadable one).
const logs::FormatInfo* InputFormatNamed(const std::string& name);

class LogInput {
 public:
  // FILE, or "-": standard input, read as it arrives; `beforeWait` is called before a read that
  // may wait (a pipe), so that output reaches its reader while the input is slow.
  LogInput(const std::string& path, const std::string& inputFormat,
           std::function<void()> beforeWait = {});
  // Bytes held in memory, under `name`.
  LogInput(const std::string& name, std::string_view bytes, const std::string& inputFormat);
  ~LogInput();
  LogInput(const LogInput&) = delete;
  LogInput& operator=(const LogInput&) = delete;

  const std::string& Name() const { return name_; }
  const logs::FormatInfo& Format() const { return *format_; }
  // The next item; a failure of the bytes themselves (a read error, a broken gzip stream) fails
  // naming the input.
  logs::ReadStatus Next(logs::LogRecord& record, logs::Unreadable& unreadable);
  // The line the last record was read from (text formats); empty for binary ones.
  std::string_view Text() const { return reader_->Text(); }

 private:
  void Open(const std::string& inputFormat, const std::string& path);
  struct Sources;
  std::string name_;
  std::unique_ptr<Sources> sources_;
  const logs::FormatInfo* format_ = nullptr;
  std::unique_ptr<logs::LogReader> reader_;
};

// All of standard input, at most `limit` bytes (a log read from a pipe more than once).
std::string ReadStandardInput(std::size_t limit);

// Warnings for unreadable lines and objects: the first 10 each on a line, then how many more;
// with `strict` the first one fails.
class UnreadableReport {
 public:
  UnreadableReport(Context& context, bool strict, std::string whatIsLeft);
  // `whatIsLeft` ends the failure with --strict ("nothing was sent").
  void Add(const std::string& name, const logs::Unreadable& unreadable);
  // The count of those not shown; call once at the end.
  void Finish();
  bool Strict() const { return strict_; }

 private:
  Context& context_;
  bool strict_;
  std::string whatIsLeft_;
  uint64_t count_ = 0;
  std::string lastName_;
};

// Where an unreadable item is: "FILE line 4" or "FILE at byte 1234".
std::string WhereText(const std::string& name, const logs::Unreadable& unreadable);

class LogOutput {
 public:
  // FILE, or "-": standard output. The format: `formatName` when given, else FILE's extension,
  // else candump's log.
  LogOutput(Context& context, const std::string& path, const std::string& formatName);
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  const logs::FormatInfo& Format() const { return *format_; }
  bool ToStandardOutput() const { return toOut_; }
  void Write(const logs::LogRecord& record) { writer_->Write(record); }
  // Hands what was written to the file and checks it went.
  void Flush();
  // After the last record.
  void Finish();

 private:
  class Sink;
  std::string what_;
  bool toOut_ = false;
  const logs::FormatInfo* format_ = nullptr;
  std::unique_ptr<std::ofstream> file_;  // nullptr on standard output
  std::ostream* out_ = nullptr;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<logs::LogWriter> writer_;
};

// The format a written FILE gets (for checks before anything is opened).
const logs::FormatInfo& OutputFormatOf(const std::string& path, const std::string& formatName);

// A classic data frame of at most 8 bytes as the adapter's frame; false for anything else.
bool ClassicFrameOf(const logs::LogRecord& record, CanFrame* frame);
// The record of a frame the adapter received.
void RecordOf(const CanFrame& frame, int64_t micros, logs::LogRecord* record);

// "2 remote, 1 CAN FD": the counts of frames the adapter cannot send, for the line that says
// they were left out.
struct LeftOut {
  uint64_t remote = 0, fd = 0, error = 0, other = 0;
  // Counts `record` unless it is a classic data frame; true when it was left out.
  bool Count(const logs::LogRecord& record);
  uint64_t Total() const { return remote + fd + error + other; }
  std::string Kinds() const;
};

}  // namespace qlcli
