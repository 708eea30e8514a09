// The reader of a line format over its line parser, whose Parse(line, record, why) says kFrame
// (the record holds a frame), kSkipped (a line of the format's own: a header, a comment) or kBad
// (a frame line that cannot be read, `why` says what is wrong): each bad or overlong line comes
// out as unreadable with its place, and reading goes on.
#pragma once

#include <string>
#include <string_view>

#include "log_io.h"

namespace qlcli::logs {

template <typename Parser>
class LineLogReader : public LogReader {
 public:
  explicit LineLogReader(ByteSource& source) : lines_(source) {}

  ReadStatus Next(LogRecord& record, Unreadable& unreadable) override {
    while (lines_.Next()) {
      typename Parser::Result result = Parser::Result::kBad;
      if (lines_.Cut()) {
        why_ = "longer than " + std::to_string(LineReader::kMaxLine) + " characters";
      } else {
        result = parser_.Parse(lines_.Line(), record, why_);
      }
      if (result == Parser::Result::kFrame) return ReadStatus::kRecord;
      if (result == Parser::Result::kSkipped) continue;
      unreadable.line = lines_.Number();
      unreadable.offset = lines_.Offset();
      unreadable.text = lines_.Raw();
      unreadable.why = why_;
      unreadable.fatal = false;
      return ReadStatus::kUnreadable;
    }
    return ReadStatus::kEnd;
  }

  std::string_view Text() const override { return lines_.Raw(); }

 private:
  LineReader lines_;
  Parser parser_;
  std::string why_;
};

}  // namespace qlcli::logs
