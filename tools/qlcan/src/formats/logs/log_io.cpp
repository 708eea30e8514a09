/*
 * Carries log bytes from a source to a reader: split into lines, taken from memory, peeked at
 * first, or inflated from gzip. In each source a Read result of 0 means the end, and PeekSource
 * and GzipSource wrap another source, so they can be stacked. LineReader pulls through Fill into
 * one fixed buffer that its views point into, so views from one Next call must not be used after
 * the following one.
 */
#include "log_io.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace qlcli::logs {
namespace {

constexpr std::size_t kLineBuffer = 256 * 1024;  // more than kMaxLine, so a whole line fits

}  // namespace

LineReader::LineReader(ByteSource& source)
    : source_(source), buffer_(std::make_unique<char[]>(kLineBuffer)) {}

// Moves the unread bytes to the front before reading more, so indexes and views taken earlier no
// longer fit. consumed_ grows by as much as start_ shrinks, which keeps consumed_ + start_ equal
// to the position in the source.
bool LineReader::Fill() {
  if (ended_) return false;
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, size_ - start_);
    consumed_ += start_;
    size_ -= start_;
    start_ = 0;
  }
  if (size_ == kLineBuffer) return false;
  std::size_t n = source_.Read(buffer_.get() + size_, kLineBuffer - size_);
  if (n == 0) {
    ended_ = true;
    return false;
  }
  size_ += n;
  return true;
}

bool LineReader::Next() {
  cut_ = false;
  if (skipping_) {  // the rest of a line handed out cut
    for (;;) {
      const char* rest = buffer_.get() + start_;
      const char* end = static_cast<const char*>(std::memchr(rest, '\n', size_ - start_));
      if (end != nullptr) {
        start_ = static_cast<std::size_t>(end - buffer_.get()) + 1;
        break;
      }
      // Dropping all held bytes leaves Fill the whole buffer for the next read.
      start_ = size_;
      if (!Fill()) break;
    }
    skipping_ = false;
  }
  std::size_t scanned = start_;
  std::size_t length = 0;
  bool whole = false;
  for (;;) {
    const char* from = buffer_.get() + scanned;
    const char* newline = static_cast<const char*>(std::memchr(from, '\n', size_ - scanned));
    if (newline != nullptr) {
      length = static_cast<std::size_t>(newline - (buffer_.get() + start_));
      whole = true;
      break;
    }
    if (size_ - start_ >= kMaxLine) {
      length = kMaxLine;
      cut_ = true;
      break;
    }
    // Only new bytes are searched after a refill. With start_ 100 and size_ 130, held is 30; Fill
    // moves the line to index 0 and the search goes on at 30.
    std::size_t held = size_ - start_;
    if (Fill()) {  // moves the line to the buffer's start
      scanned = start_ + held;
      continue;
    }
    if (size_ == start_) return false;
    length = size_ - start_;  // a last line without a line end
    break;
  }
  // Counters first, then the views: the order keeps the stores from waiting on each other.
  std::size_t start = start_;
  offset_ = consumed_ + start;
  ++number_;
  start_ = start + length + (whole ? 1 : 0);
  const char* begin = buffer_.get() + start;
  // For "ab\r\n" length is 3: raw_ is "ab\r", line_ is "ab", and start_ moves on by 4.
  bool cr = length > 0 && begin[length - 1] == '\r';
  raw_ = std::string_view(begin, length);
  line_ = std::string_view(begin, cr ? length - 1 : length);
  skipping_ = cut_;
  return true;
}

std::size_t StringSource::Read(char* buffer, std::size_t size) {
  std::size_t n = std::min(size, bytes_.size());
  std::memcpy(buffer, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

bool StringSink::WriteAt(uint64_t offset, std::string_view bytes) {
  if (offset + bytes.size() > bytes_.size()) return false;
  bytes_.replace(offset, bytes.size(), bytes);
  return true;
}

// Call it before the first Read, since whatever it fetches is appended to head_ as the source's
// opening bytes. A larger Peek may move the text under an earlier view.
std::string_view PeekSource::Peek(std::size_t size) {
  char chunk[4096];
  while (!ended_ && head_.size() < size) {
    std::size_t n = inner_.Read(chunk, std::min(sizeof chunk, size - head_.size()));
    if (n == 0) ended_ = true;
    head_.append(chunk, n);
  }
  return std::string_view(head_).substr(0, size);
}

// Hands out the peeked bytes first and never mixes them with fresh ones in one call, so a read at
// the seam comes back short.
std::size_t PeekSource::Read(char* buffer, std::size_t size) {
  if (handed_ < head_.size()) {
    std::size_t n = std::min(size, head_.size() - handed_);
    std::memcpy(buffer, head_.data() + handed_, n);
    handed_ += n;
    return n;
  }
  return ended_ ? 0 : inner_.Read(buffer, size);
}

struct GzipSource::State {
  z_stream stream{};
  char input[65536];
  bool inputEnded = false;
  bool done = false;
};

GzipSource::GzipSource(ByteSource& inner) : inner_(inner), state_(std::make_unique<State>()) {
  // 32 + 15: a gzip or zlib header, told apart by zlib; the largest window.
  if (inflateInit2(&state_->stream, 32 + 15) != Z_OK) throw LogError("zlib could not start");
}

GzipSource::~GzipSource() {
  inflateEnd(&state_->stream);
}

std::size_t GzipSource::Read(char* buffer, std::size_t size) {
  State& s = *state_;
  z_stream& z = s.stream;
  z.next_out = reinterpret_cast<Bytef*>(buffer);
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
  // 0 would mean the end to the caller, so input that gives no output yet, such as a gzip header,
  // takes another turn.
  while (!s.done && z.avail_out == size) {
    if (z.avail_in == 0 && !s.inputEnded) {
      std::size_t n = inner_.Read(s.input, sizeof s.input);
      if (n == 0) s.inputEnded = true;
      z.next_in = reinterpret_cast<Bytef*>(s.input);
      z.avail_in = static_cast<uInt>(n);
    }
    int result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      // Another member may follow (cat a.gz b.gz); anything else after the end is an error.
      if (z.avail_in == 0 && !s.inputEnded) {
        std::size_t n = inner_.Read(s.input, sizeof s.input);
        if (n == 0) s.inputEnded = true;
        z.next_in = reinterpret_cast<Bytef*>(s.input);
        z.avail_in = static_cast<uInt>(n);
      }
      if (z.avail_in == 0) {
        s.done = true;
        break;
      }
      if (inflateReset(&z) != Z_OK) throw LogError("the gzip stream is broken");
      continue;
    }
    // With the input used up, Z_BUF_ERROR means zlib still wanted more; an empty source ends here
    // too.
    if (result == Z_BUF_ERROR && z.avail_in == 0 && s.inputEnded) {
      throw LogError("the gzip stream ends too early: the file is cut off");
    }
    if (result != Z_OK && result != Z_BUF_ERROR) {
      throw LogError(std::string("the gzip stream is broken: ") + (z.msg ? z.msg : "bad data"));
    }
  }
  return size - z.avail_out;
}

// A zlib stream gives false here, although GzipSource could inflate it.
bool LooksGzipped(std::string_view head) {
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F &&
         static_cast<unsigned char>(head[1]) == 0x8B;
}

}  // namespace qlcli::logs
