// Helpers of the log format tests: reading a whole text or byte string with a reader.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log_io.h"

namespace qlcli::logs::testing {

struct Item {
  bool record = false;
  LogRecord frame;
  uint64_t line = 0, offset = 0;
  std::string text, why;
  bool fatal = false;
};

// Every item a reader made by `make` hands out for `bytes`, fed to it `chunk` bytes a read.
inline std::vector<Item> ReadAll(std::string_view bytes,
                                 const std::function<std::unique_ptr<LogReader>(ByteSource&)>& make,
                                 std::size_t chunk = 1 << 20) {
  struct Chunked : ByteSource {
    std::string_view rest;
    std::size_t chunk;
    std::size_t Read(char* buffer, std::size_t size) override {
      std::size_t n = std::min({size, chunk, rest.size()});
      std::copy(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n), buffer);
      rest.remove_prefix(n);
      return n;
    }
  } source;
  source.rest = bytes;
  source.chunk = chunk;
  std::unique_ptr<LogReader> reader = make(source);
  std::vector<Item> items;
  for (;;) {
    Item item;
    Unreadable bad;
    ReadStatus status = reader->Next(item.frame, bad);
    if (status == ReadStatus::kEnd) break;
    item.record = status == ReadStatus::kRecord;
    item.line = bad.line;
    item.offset = bad.offset;
    item.text = std::string(status == ReadStatus::kRecord ? reader->Text() : bad.text);
    item.why = bad.why;
    item.fatal = bad.fatal;
    items.push_back(std::move(item));
    if (items.size() > 100000) break;  // a reader that never ends fails the test, not the machine
  }
  return items;
}

inline std::string DataHex(const LogRecord& record) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  std::size_t carried = record.type == FrameType::kRemote ? 0 : record.length;
  for (std::size_t i = 0; i < carried; ++i) {
    hex += kDigits[record.data[i] >> 4];
    hex += kDigits[record.data[i] & 15];
  }
  return hex;
}

}  // namespace qlcli::logs::testing

namespace qlcli::logs::testing {

// "<time> <name>/<channel> <Rx|Tx> <kind> <id>[x] <length>/<dlc> <data>", time "-" when unknown.
inline std::string Summary(const LogRecord& r) {
  std::string kind = r.type == FrameType::kRemote  ? "remote"
                     : r.type == FrameType::kError ? "error"
                     : r.fd ? std::string("fd") + (r.brs ? "+brs" : "") + (r.esi ? "+esi" : "")
                            : "data";
  char id[16];
  std::snprintf(id, sizeof id, "%X%s", r.id, r.extended ? "x" : "");
  return (r.timeKnown ? std::to_string(r.nanos) : std::string("-")) + " " + r.channelName + "/" +
         std::to_string(r.channel) + " " + (r.direction == Direction::kTx ? "Tx" : "Rx") + " " +
         kind + " " + id + " " + std::to_string(r.length) + "/" + std::to_string(r.dlc) + " " +
         DataHex(r);
}

}  // namespace qlcli::logs::testing
