// Readers and writers of log files, over bytes the command layer supplies: nothing here opens a
// file. A reader pulls bytes from a ByteSource and hands out one item at a time: a record, an
// unreadable line or object (where, its raw text, why), or the end. A writer turns records into
// bytes for a ByteSink. Formats live in files of their own and are listed in log_formats.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "log_record.h"

namespace qlcli::logs {

// A failure of the bytes themselves (a read error, a broken compressed stream): reading cannot go
// on. Thrown by sources; the message names no file (the caller knows it).
class LogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `buffer`; 0 at the end. May return fewer than asked (a pipe hands
  // out what it has), so that a reader sees a line as soon as it arrived. Throws LogError.
  virtual std::size_t Read(char* buffer, std::size_t size) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(std::string_view bytes) = 0;
  // Overwrites bytes written before (a header patched at the end); false where the sink cannot
  // seek (a pipe), and the writer then leaves them as they were.
  virtual bool WriteAt(uint64_t offset, std::string_view bytes) {
    (void)offset;
    (void)bytes;
    return false;
  }
};

enum class ReadStatus { kRecord, kUnreadable, kEnd };

struct Unreadable {
  uint64_t line = 0;      // 1-based line of a text file; 0 in a binary one
  uint64_t offset = 0;    // byte offset of the line or object from the start
  std::string_view text;  // the raw line without its line end; valid until the next call
  std::string why;
  bool fatal = false;  // the rest of the file cannot be read (a bad header): kEnd follows
};

class LogReader {
 public:
  virtual ~LogReader() = default;
  // The next item: fills `record` (kRecord) or `unreadable` (kUnreadable). A text reader skips
  // empty lines and lines that are the format's own (headers, comments) without a word.
  virtual ReadStatus Next(LogRecord& record, Unreadable& unreadable) = 0;
  // The raw line the last record was read from (text formats), without its line end; empty for
  // a binary format. Valid until the next call.
  virtual std::string_view Text() const { return {}; }
};

class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(const LogRecord& record) = 0;
  // Called once after the last record (trailers, a header's counts).
  virtual void Finish() {}
};

// Lines of a text source, for text readers: one pass, no allocation per line. A line longer than
// kMaxLine is handed out cut to kMaxLine bytes with `cut` set, the rest of it skipped.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 65536;

  explicit LineReader(ByteSource& source);
  // The next line without "\n" (a "\r" before it stays in `raw`, not in `line`); false at the end.
  bool Next();
  std::string_view Raw() const { return raw_; }
  std::string_view Line() const { return line_; }
  uint64_t Number() const { return number_; }
  uint64_t Offset() const { return offset_; }
  bool Cut() const { return cut_; }

 private:
  bool Fill();
  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;   // bytes held
  std::size_t start_ = 0;  // where the next line starts
  bool ended_ = false;
  uint64_t consumed_ = 0;  // bytes before buffer_[0]
  std::string_view raw_, line_;
  uint64_t number_ = 0, offset_ = 0;
  bool cut_ = false;
  bool skipping_ = false;
};

// A source that hands out the bytes of a string: tests, fuzzing, and text kept in memory.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  std::string_view bytes_;
};

// A sink that collects what it is given.
class StringSink : public ByteSink {
 public:
  void Write(std::string_view bytes) override { bytes_.append(bytes); }
  bool WriteAt(uint64_t offset, std::string_view bytes) override;
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A source whose first bytes can be looked at before a reader takes it (to guess the format).
class PeekSource : public ByteSource {
 public:
  explicit PeekSource(ByteSource& inner) : inner_(inner) {}
  // Up to `size` first bytes (fewer at the end of a short source).
  std::string_view Peek(std::size_t size);
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  ByteSource& inner_;
  std::string head_;
  std::size_t handed_ = 0;
  bool ended_ = false;
};

// The bytes of a gzip (or zlib) stream, inflated; members one after another are read as one.
class GzipSource : public ByteSource {
 public:
  explicit GzipSource(ByteSource& inner);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  struct State;
  ByteSource& inner_;
  std::unique_ptr<State> state_;
};

// True when `head` starts as a gzip stream does.
bool LooksGzipped(std::string_view head);

}  // namespace qlcli::logs
