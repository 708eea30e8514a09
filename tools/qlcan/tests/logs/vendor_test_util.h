// Helpers of the tests of the vendor formats (ASC, BLF, TRC): files of tests/data/logs, records
// written and read back, one line per item.
#pragma once

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log_formats.h"
#include "log_test_util.h"

namespace qlcli::logs::testing {

// Text put together by appending (chained operator+ trips GCC 12's -O3 restrict check).
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string text;
  (text.append(parts), ...);
  return text;
}

inline std::string DataFile(const std::string& name) {
  std::ifstream in(Cat(QLCLI_LOG_DATA, "/", name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Local times of the files are read in UTC, as the tests' expectations are written.
inline void InUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// Summary() of each record, "line N: why" of each unreadable line ("@OFFSET: why" in a binary
// file).
inline std::vector<std::string> Lines(const std::vector<Item>& items) {
  std::vector<std::string> lines;
  for (const Item& item : items) {
    if (item.record) {
      lines.push_back(Summary(item.frame));
    } else if (item.line != 0) {
      lines.push_back(Cat("line ", std::to_string(item.line), ": ", item.why));
    } else {
      lines.push_back(Cat("@", std::to_string(item.offset), ": ", item.why));
    }
  }
  return lines;
}

inline std::vector<Item> ReadFormat(const char* format, std::string_view bytes,
                                    std::size_t chunk = 1 << 20) {
  return ReadAll(bytes, FormatByName(format)->reader, chunk);
}

inline std::string WriteFormat(const char* format, const std::vector<LogRecord>& records) {
  StringSink sink;
  std::unique_ptr<LogWriter> writer = FormatByName(format)->writer(sink);
  for (const LogRecord& record : records) writer->Write(record);
  writer->Finish();
  return sink.Bytes();
}

// A record of the given kind; data bytes count up from `seed`.
inline LogRecord Make(int64_t nanos, uint16_t channel, Direction direction, FrameType type, bool fd,
                      uint32_t id, bool extended, uint8_t length, uint8_t dlc, uint8_t seed = 0,
                      bool brs = false, bool esi = false) {
  LogRecord r;
  r.nanos = nanos;
  r.channel = channel;
  r.direction = direction;
  r.type = type;
  r.fd = fd;
  r.brs = brs;
  r.esi = esi;
  r.id = id;
  r.extended = extended;
  r.length = length;
  r.dlc = dlc;
  if (type == FrameType::kData) {
    for (uint8_t i = 0; i < length; ++i) r.data[i] = static_cast<uint8_t>(seed + i);
  }
  return r;
}

// Every kind of frame a log holds: classic of every length and with raw DLC codes, remote frames
// with and without a length, CAN FD of every length with BRS and ESI, error frames; 11 and 29
// bits; both directions; channels 1, 2 and 7; times 1 us apart and more.
inline std::vector<LogRecord> EveryKind(int64_t start) {
  std::vector<LogRecord> records;
  int64_t t = start;
  auto next = [&t](int64_t step) { return t += step; };
  for (uint8_t n = 0; n <= 8; ++n) {
    records.push_back(Make(next(1000), 1, n % 2 ? Direction::kTx : Direction::kRx, FrameType::kData,
                           false, 0x100u + n, false, n, n, n));
  }
  records.push_back(
      Make(next(1000), 2, Direction::kRx, FrameType::kData, false, 0x1FFFFFFF, true, 8, 12, 0xF0));
  records.push_back(
      Make(next(2000), 2, Direction::kTx, FrameType::kRemote, false, 0x7FF, false, 0, 0));
  records.push_back(
      Make(next(2000), 1, Direction::kRx, FrameType::kRemote, false, 0x18DB33F1, true, 3, 3));
  records.push_back(
      Make(next(2000), 1, Direction::kRx, FrameType::kRemote, false, 0x123, false, 8, 8));
  static constexpr uint8_t kFd[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  for (uint8_t dlc = 0; dlc < 16; ++dlc) {
    records.push_back(Make(next(123456), 1 + dlc % 2, dlc % 3 ? Direction::kRx : Direction::kTx,
                           FrameType::kData, true, 0x200u + dlc, dlc % 4 == 0, kFd[dlc], dlc,
                           static_cast<uint8_t>(dlc * 16), dlc % 2 == 0, dlc % 3 == 0));
  }
  records.push_back(
      Make(next(1000000), 7, Direction::kRx, FrameType::kError, false, 0x80, false, 8, 8));
  records.push_back(
      Make(next(1000000001), 1, Direction::kRx, FrameType::kData, false, 0, false, 1, 1, 0x55));
  return records;
}

// What a format keeps of a record: times in whole `unit` nanoseconds (counted from a start in
// whole milliseconds), error frames as bus errors without data (and without a direction unless
// `errorDirection`).
inline std::vector<std::string> Kept(std::vector<LogRecord> records, int64_t unit,
                                     bool errorDirection) {
  std::vector<std::string> lines;
  for (LogRecord& r : records) {
    r.nanos -= r.nanos % unit;
    if (r.type == FrameType::kError) {
      r.id = 0x80;
      if (!errorDirection) r.direction = Direction::kRx;
      r.data.fill(0);
    }
    lines.push_back(Summary(r));
  }
  return lines;
}

}  // namespace qlcli::logs::testing
