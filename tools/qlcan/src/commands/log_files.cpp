#include "log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "escape_text.h"

namespace qlcli {
namespace {

constexpr std::size_t kHead = 512;         // bytes looked at to guess a format
constexpr uint64_t kShownUnreadable = 10;  // warnings shown before they are only counted
constexpr std::size_t kOutputBuffer = 1 << 16;

std::string FormatNames(bool readable) {
  std::string names;
  for (const logs::FormatInfo& format : logs::AllFormats()) {
    if (readable ? format.reader == nullptr : format.writer == nullptr) continue;
    names += (names.empty() ? "" : ", ") + std::string(format.name);
  }
  return names;
}

// A file or standard input, read as it comes.
class FdSource : public logs::ByteSource {
 public:
  FdSource(int fd, std::function<void()> beforeWait, bool mayWait)
      : fd_(fd), beforeWait_(std::move(beforeWait)), mayWait_(mayWait) {}
  ~FdSource() override { ::close(fd_); }
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;

  std::size_t Read(char* buffer, std::size_t size) override {
    if (mayWait_ && beforeWait_) beforeWait_();
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      throw logs::LogError(std::strerror(errno));
    }
  }

 private:
  int fd_;
  std::function<void()> beforeWait_;
  bool mayWait_;
};

}  // namespace

const logs::FormatInfo* InputFormatNamed(const std::string& name) {
  const logs::FormatInfo* format = logs::FormatByName(name);
  if (format == nullptr || format->reader == nullptr) {
    UsageFail("--input-format " + EscapeText(name) +
              ": no format read by that name; formats read: " + FormatNames(true) +
              " (qlcan formats)");
  }
  return format;
}

struct LogInput::Sources {
  std::unique_ptr<logs::ByteSource> base;
  std::unique_ptr<logs::PeekSource> outer;
  std::unique_ptr<logs::GzipSource> gzip;
  std::unique_ptr<logs::PeekSource> inner;
  logs::ByteSource* top = nullptr;
};

LogInput::LogInput(const std::string& path, const std::string& inputFormat,
                   std::function<void()> beforeWait)
    : name_(path == "-" ? "standard input" : path), sources_(std::make_unique<Sources>()) {
  int fd = path == "-" ? ::dup(0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot read the log " + EscapeText(name_) + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    Fail("cannot read the log " + EscapeText(name_) + ": it is a directory; give a file");
  }
  bool mayWait = !S_ISREG(info.st_mode);
  sources_->base = std::make_unique<FdSource>(fd, std::move(beforeWait), mayWait);
  Open(inputFormat, path == "-" ? std::string() : path);
}

LogInput::LogInput(const std::string& name, std::string_view bytes, const std::string& inputFormat)
    : name_(name), sources_(std::make_unique<Sources>()) {
  sources_->base = std::make_unique<logs::StringSource>(bytes);
  Open(inputFormat, name == "standard input" ? std::string() : name);
}

LogInput::~LogInput() = default;

void LogInput::Open(const std::string& inputFormat, const std::string& path) {
  Sources& s = *sources_;
  try {
    s.outer = std::make_unique<logs::PeekSource>(*s.base);
    s.top = s.outer.get();
    logs::PathFormat byPath = path.empty() ? logs::PathFormat{} : logs::FormatOfPath(path);
    if (!inputFormat.empty()) format_ = InputFormatNamed(inputFormat);
    if (format_ == nullptr) format_ = byPath.format;
    if (format_ != nullptr && format_->reader == nullptr) {
      UsageFail("the " + std::string(format_->name) + " format is written, not read: give " +
                EscapeText(name_) + " --input-format NAME");
    }
    // A gzip stream is inflated whatever the name says; a binary format is never in one.
    if (logs::LooksGzipped(s.outer->Peek(2))) {
      if (format_ != nullptr && !format_->text) {
        Fail(EscapeText(name_) + " is gzip-compressed; only text formats are read from gzip");
      }
      s.gzip = std::make_unique<logs::GzipSource>(*s.outer);
      s.inner = std::make_unique<logs::PeekSource>(*s.gzip);
      s.top = s.inner.get();
    }
    if (format_ == nullptr) {
      format_ = &logs::GuessFormat(static_cast<logs::PeekSource*>(s.top)->Peek(kHead));
    }
    reader_ = format_->reader(*s.top);
  } catch (const logs::LogError& error) {
    Fail("cannot read the log " + EscapeText(name_) + ": " + error.what());
  }
}

logs::ReadStatus LogInput::Next(logs::LogRecord& record, logs::Unreadable& unreadable) {
  try {
    return reader_->Next(record, unreadable);
  } catch (const logs::LogError& error) {
    Fail("cannot read the log " + EscapeText(name_) + ": " + error.what());
  }
}

std::string ReadStandardInput(std::size_t limit) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(std::string("cannot read standard input: ") + std::strerror(errno));
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      Fail("the log on standard input holds more than " + std::to_string(limit) +
           " bytes, more than a log read from a pipe may; give it as a file");
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string WhereText(const std::string& name, const logs::Unreadable& unreadable) {
  if (unreadable.line > 0) return EscapeText(name) + " line " + std::to_string(unreadable.line);
  return EscapeText(name) + " at byte " + std::to_string(unreadable.offset);
}

UnreadableReport::UnreadableReport(Context& context, bool strict, std::string whatIsLeft)
    : context_(context), strict_(strict), whatIsLeft_(std::move(whatIsLeft)) {}

void UnreadableReport::Add(const std::string& name, const logs::Unreadable& unreadable) {
  std::string where = WhereText(name, unreadable);
  if (unreadable.fatal) Fail(where + ": " + unreadable.why);
  if (strict_)
    Fail(where + ": " + unreadable.why + (whatIsLeft_.empty() ? "" : "; " + whatIsLeft_));
  if (++count_ <= kShownUnreadable) {
    context_.io.err << "qlcan: warning: " << where << ": " << unreadable.why << "; skipped\n";
  }
}

void UnreadableReport::Finish() {
  if (count_ > kShownUnreadable) {
    context_.io.err << "qlcan: warning: " << count_ - kShownUnreadable
                    << " more unreadable lines skipped (" << count_ << " in all)\n";
  }
}

const logs::FormatInfo& OutputFormatOf(const std::string& path, const std::string& formatName) {
  if (!formatName.empty()) {
    const logs::FormatInfo* format = logs::FormatByName(formatName);
    if (format == nullptr || format->writer == nullptr) {
      UsageFail("--format " + EscapeText(formatName) +
                ": no format written by that name; formats written: " + FormatNames(false) +
                " (qlcan formats)");
    }
    return *format;
  }
  logs::PathFormat byPath = logs::FormatOfPath(path);
  if (byPath.gzip) UsageFail(EscapeText(path) + ": logs are read from gzip, not written to it");
  if (byPath.format != nullptr) {
    if (byPath.format->writer == nullptr) {
      UsageFail("the " + std::string(byPath.format->name) + " format is read, not written");
    }
    return *byPath.format;
  }
  return *logs::FormatByName("candump");
}

// Bytes gathered and handed on in large writes: to a file, or to the tool's standard output.
class LogOutput::Sink : public logs::ByteSink {
 public:
  Sink(std::ostream& out) : out_(out) { buffer_.reserve(kOutputBuffer); }
  void Write(std::string_view bytes) override {
    buffer_.append(bytes);
    written_ += bytes.size();
    if (buffer_.size() >= kOutputBuffer) Hand();
  }
  bool WriteAt(uint64_t offset, std::string_view bytes) override {
    if (&out_ != file_) return false;
    Hand();
    std::ostream::pos_type end = out_.tellp();
    out_.seekp(static_cast<std::streamoff>(offset));
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_.seekp(end);
    return !out_.fail();
  }
  void Hand() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  std::ostream* file_ = nullptr;

 private:
  std::ostream& out_;
  std::string buffer_;
  uint64_t written_ = 0;
};

LogOutput::LogOutput(Context& context, const std::string& path, const std::string& formatName)
    : what_(path == "-" ? "standard output" : "the log file " + EscapeText(path)),
      toOut_(path == "-"),
      format_(&OutputFormatOf(path, formatName)) {
  out_ = &context.io.out;
  if (toOut_) {
    sink_ = std::make_unique<Sink>(context.io.out);
  } else {
    file_ =
        std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!*file_) Fail("cannot write the log file " + EscapeText(path) + ": check the path");
    sink_ = std::make_unique<Sink>(*file_);
    sink_->file_ = file_.get();
  }
  writer_ = format_->writer(*sink_);
}

LogOutput::~LogOutput() = default;

void LogOutput::Flush() {
  sink_->Hand();
  CheckWritten(file_ ? static_cast<std::ostream&>(*file_) : *out_, what_);
}

void LogOutput::Finish() {
  writer_->Finish();
  Flush();
}

bool ClassicFrameOf(const logs::LogRecord& record, CanFrame* frame) {
  if (record.type != logs::FrameType::kData || record.fd || record.length > 8) return false;
  frame->id = record.id;
  frame->extended = record.extended;
  frame->dlc =
      record.length == 8 && record.dlc > 8 && record.dlc <= 15 ? record.dlc : record.length;
  frame->data = {};
  std::copy(record.data.begin(), record.data.begin() + record.length, frame->data.begin());
  return true;
}

void RecordOf(const CanFrame& frame, int64_t micros, logs::LogRecord* record) {
  record->nanos = micros * 1000;
  record->timeKnown = true;
  record->id = frame.id;
  record->extended = frame.extended;
  record->type = logs::FrameType::kData;
  record->fd = record->brs = record->esi = false;
  record->length = frame.dlc < 8 ? frame.dlc : 8;
  record->dlc = frame.dlc <= 15 ? frame.dlc : 8;
  record->direction = logs::Direction::kRx;
  record->channel = 1;
  record->channelName = "qlcan0";
  std::copy(frame.data.begin(), frame.data.begin() + record->length, record->data.begin());
}

bool LeftOut::Count(const logs::LogRecord& record) {
  if (record.type == logs::FrameType::kRemote) {
    ++remote;
  } else if (record.type == logs::FrameType::kError) {
    ++error;
  } else if (record.fd || record.length > 8) {
    ++fd;
  } else {
    return false;
  }
  return true;
}

std::string LeftOut::Kinds() const {
  std::string kinds;
  auto add = [&](uint64_t n, const char* what) {
    if (n > 0) kinds += (kinds.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  };
  add(remote, "remote");
  add(fd, "CAN FD");
  add(error, "error");
  add(other, "of other interfaces");
  return kinds;
}

}  // namespace qlcli
