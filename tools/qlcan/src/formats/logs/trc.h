// PEAK's TRC text log. Read: versions 1.0, 1.1, 1.2, 1.3, 2.0 and 2.1 (";$FILEVERSION=", absent
// in 1.0); 2.x lay their columns out as ";$COLUMNS=" says. Written: version 2.1.
//   ;$FILEVERSION=2.1
//   ;$STARTTIME=45244.9258333333        days since 1899-12-30, local time
//   ;$COLUMNS=N,O,T,B,I,d,R,L,D
//         1      1841.300 DT  1     0123 Rx -  4    DE AD BE EF
// Times are milliseconds since the start time; buses are 1-based.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log_record.h"

namespace qlcli::logs {

class TrcLineParser {
 public:
  enum class Result { kFrame, kSkipped, kBad };
  Result Parse(std::string_view line, LogRecord& frame, std::string& why);

 private:
  Result ParseV1(std::string_view* fields, std::size_t count, LogRecord& frame,
                 std::string& why) const;
  Result ParseV2(std::string_view line, LogRecord& frame, std::string& why) const;
  void DefaultColumns();

  int version_ = 10;  // 10 for 1.0 ... 21 for 2.1
  int64_t startNs_ = 0;
  char columns_[16] = {};
  std::size_t columnCount_ = 0;
};

class TrcFormatter {
 public:
  void Begin(int64_t firstNs, std::string& out);
  void Frame(const LogRecord& frame, std::string& out);
  bool Begun() const { return begun_; }

 private:
  bool begun_ = false;
  int64_t startNs_ = 0;
  uint64_t number_ = 0;
};

}  // namespace qlcli::logs
