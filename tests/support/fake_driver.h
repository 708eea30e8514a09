// A scripted driver table for in-process tests of the library's internals and exports.
//
// Install() points qlcan::Usb at the fake and resets the module state. The fake keeps a receive
// queue (delivered in chunks of at most `readChunk` bytes per read), every write, a log of every
// call with its arguments, per-entry failure injection, and hooks for scripted reactions.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/module.h"

namespace fake {

using qlcan::FtHandle;
using qlcan::FtStatus;

struct Call {
  std::string name;              // "FT_Write"
  FtHandle handle = nullptr;     // first argument when it is a handle
  std::vector<uint64_t> args;    // the integer arguments, in order (index/flags/counts/...)
  std::string text;              // a string argument (OpenEx) or result (ListDevices)
  FtStatus status = 0;
};

struct Device {
  std::string serial;
  std::string description;
};

struct Driver {
  static Driver& Get();

  // Fills qlcan::Usb with the fake and resets it and the module state to load-time values.
  void Install();
  // Removes one entry point from the table (a driver that lacks it).
  void Remove(const std::string& entry);

  // --- receive queue ---
  std::deque<uint8_t> rx;
  size_t readChunk = static_cast<size_t>(-1);
  void Push(const std::vector<uint8_t>& bytes);
  void PushFrame(const std::vector<uint8_t>& payload);  // as a link frame

  // --- what the library did ---
  std::vector<std::vector<uint8_t>> writes;  // the bytes each write took
  std::vector<Call> calls;
  int Count(const std::string& entry) const;
  std::vector<const Call*> CallsOf(const std::string& entry) const;
  std::vector<uint8_t> AllWritten() const;

  // --- failures: the next `times` calls of `entry` return `status` (no effect besides the
  // queue query, which still reports the count). Short: the next call of FT_Read/FT_Write
  // delivers at most `bytes`; called again, it limits the call after that, and so on.
  void Fail(const std::string& entry, FtStatus status, int times = 1);
  void Short(const std::string& entry, uint32_t bytes);

  // --- hooks ---
  std::function<void(const uint8_t*, uint32_t)> onWrite;  // the bytes a write took, recorded
  std::function<uint8_t()> onPins;                        // FT_GetBitMode's pin value
  std::function<void(uint32_t&)> onQueueCount;            // adjust what the queue query reports
  bool failedQueueDeliversCount = true;  // false: a failing queue query leaves the count alone
  uint32_t failedReadDelivers = 0;  // a failing read still delivers up to this many bytes

  // --- chip state ---
  std::vector<Device> devices{{"QL000001", "QL380 USB-CAN INTERFACE"}};
  uint8_t latency = 16;
  uint8_t pins = 0xFF;
  uint32_t readTimeout = 0, writeTimeout = 0;
  uint32_t txCount = 0;
  qlcan::FtProgramData identity{};
  char manufacturer[256] = {}, manufacturerId[256] = {}, description[256] = {}, serial[256] = {};
  void* event = nullptr;     // what FT_SetEventNotification registered
  uint32_t eventMask = 0;
  FtHandle openHandle = nullptr;  // handle the next open returns
  bool failedOpenClearsHandle = false;  // a failing open writes 0 into the caller's handle
  bool open = false;

  // Internal: injected failure for `entry`, or 0.
  FtStatus Injected(const std::string& entry);
  uint32_t TakeShort(const std::string& entry, uint32_t wanted);
  std::map<std::string, std::vector<FtStatus>> failures;
  std::map<std::string, std::deque<uint32_t>> shorts;
};

// A payload of `type` and `subCode` followed by `data`.
std::vector<uint8_t> Payload(uint8_t type, uint8_t subCode, const std::vector<uint8_t>& data);

// `payload` wrapped in a link frame: sync byte, length most significant byte first, payload.
std::vector<uint8_t> LinkFrame(const std::vector<uint8_t>& payload);

// The handle value the fake gives out: wider than 32 bits on 64-bit hosts.
FtHandle FakeHandle(uint32_t n);

}  // namespace fake
