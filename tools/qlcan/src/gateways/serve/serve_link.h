// The link between `qlcan serve` and its workers: one worker process drives one adapter (the
// library holds one device per process) and talks to the server over a stream socket in
// fixed-size records, in both directions.
#pragma once

#include <cstdint>
#include <string>

namespace qlcli::serve {

enum class RecordKind : uint8_t {
  // worker -> server
  kReady = 1,       // the adapter is open and set up
  kFailed = 2,      // the adapter could not be opened or set up; `value`: the failing step
  kFrame = 3,       // a frame received from the adapter at `micros`
  kSent = 4,        // the send of `token` went out (value 0) or failed (value 1) at `micros`
  kUnplugged = 5,   // the adapter stopped answering; the worker ends
  kDropped = 6,     // the library's ring dropped frames: `value` is the running total
  kReadFailed = 7,  // a USB read failed; the worker goes on receiving
  // server -> worker
  kSend = 16,  // send this frame; answered by kSent with the same token
};

enum FailedStep : uint32_t { kFailedOpen = 1, kFailedInit = 2 };

struct Record {
  RecordKind kind;
  uint8_t dlc;
  uint8_t extended;
  uint8_t reserved;
  uint32_t id;     // without the extended flag
  uint32_t token;  // the sending client's, for kSend and kSent
  uint32_t value;
  int64_t micros;  // host time in microseconds since 1970
  uint8_t data[8];
};
static_assert(sizeof(Record) == 32, "records are read and written whole");

// The worker's entry: drives the adapter `serial` until `fd` closes or the adapter is unplugged.
int RunServeWorker(const std::string& serial, uint32_t setup, uint8_t idMode, int fd);

}  // namespace qlcli::serve
