// Vector's ASC text log, read and written line by line.
//   date Tue Nov 14 22:13:20.123 2023
//   base hex  timestamps absolute
//   Begin Triggerblock Tue Nov 14 22:13:20.123 2023
//      0.002500 1  123             Rx   d 4 DE AD BE EF
//      0.003000 CANFD   1 Rx        1F334455x  1 0 9 12 00 01 ... 0 0 3000 0 0 0 0 0
//      0.004000 1  ErrorFrame
//   End TriggerBlock
// Times count from the start of the trigger block (its date, else the file's date, read as
// local time), or from the previous event with "timestamps relative". Channels are 1-based.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log_record.h"

namespace qlcli::logs {

class AscLineParser {
 public:
  enum class Result {
    kFrame,    // `frame` holds a frame
    kSkipped,  // a header, comment, event or status line: nothing of a frame
    kBad,      // a frame line that cannot be read; `why` says what is wrong
  };
  // One line without its line end (a CR at its end is ignored).
  Result Parse(std::string_view line, LogRecord& frame, std::string& why);

 private:
  Result ParseClassic(std::string_view* tokens, std::size_t count, LogRecord& frame,
                      std::string& why) const;
  Result ParseFd(std::string_view* tokens, std::size_t count, LogRecord& frame,
                 std::string& why) const;

  int base_ = 16;
  bool relative_ = false;
  int64_t startNs_ = 0;  // the time base of the block
  int64_t lastNs_ = 0;   // the previous event, for relative times
  bool dated_ = false;   // the base came from a "date" or "Begin Triggerblock" line
};

class AscFormatter {
 public:
  // The header, opened with the first frame's time: the file's date and the trigger block's start
  // are that time in whole milliseconds, so every frame's time is exact to the microsecond.
  void Begin(int64_t firstNs, std::string& out);
  void Frame(const LogRecord& frame, std::string& out);
  // "End TriggerBlock" (nothing when no frame was written).
  void End(std::string& out);
  bool Begun() const { return begun_; }

 private:
  bool begun_ = false;
  int64_t startNs_ = 0;
};

}  // namespace qlcli::logs
