// The worker of `qlcan serve`: one process per adapter. A receive thread runs the tool's receive
// loop and hands the frames to the server in batches; the main thread takes send records from the
// server. The library lets its wait run beside a send, but no other two calls may overlap: sends,
// receives and queue queries therefore take one lock, and the wait stays outside it.
#include <qlcan.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "frame_text.h"
#include "receive_loop.h"
#include "serve_link.h"

namespace qlcli::serve {
namespace {

// Frames handed to the server per write at most; a batch never waits for more to arrive.
constexpr std::size_t kBatch = 512;
// Bound of one wait: the receive thread sees the end of the worker within it, and an idle
// worker wakes 5 times a second.
constexpr uint32_t kWaitMs = 200;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Worker : public ReceiveSink {
 public:
  Worker(int fd, uint8_t idMode)
      : fd_(fd), idMode_(idMode), receive_(*this, turns_, ReceiveSettings{kWaitMs, kBatch}) {}

  // From both threads: records reach the server whole.
  bool Write(const Record* records, std::size_t count) QLCLI_EXCLUDES(writeLock_) {
    MutexLock guard(writeLock_);
    return WriteLocked(records, count);
  }

  void Receive() {
    receive_.Run();
    // Wakes the main thread's read, whichever side ended first.
    ::shutdown(fd_, SHUT_RD);
  }

  // The receive loop's side: frames, drops, failed reads and an unplug become records.
  bool Frames(const ReceivedFrame* frames, std::size_t count) override {
    int64_t now = NowMicros();
    for (std::size_t i = 0; i < count; ++i) {
      CanFrame frame = FromWire(frames[i].id, frames[i].dlc, frames[i].data, idMode_);
      Record& r = batch_[i];
      r = Record{};
      r.kind = RecordKind::kFrame;
      r.id = frame.id;
      r.extended = frame.extended ? 1 : 0;
      r.dlc = frame.dlc;
      std::memcpy(r.data, frame.data.data(), 8);
      r.micros = now;
    }
    return Write(batch_.data(), count);
  }

  void Dropped(uint64_t, uint64_t, uint64_t dropped) override {
    Record r{};
    r.kind = RecordKind::kDropped;
    r.value = static_cast<uint32_t>(dropped);
    if (!Write(&r, 1)) receive_.Stop();
  }

  void ReadFailed() override {
    Record r{};
    r.kind = RecordKind::kReadFailed;
    if (!Write(&r, 1)) receive_.Stop();
  }

  // Every frame the adapter sent before was handed out first.
  void Unplugged(int32_t) override {
    Record r{};
    r.kind = RecordKind::kUnplugged;
    Write(&r, 1);
  }

  std::optional<uint32_t> CaughtUp(uint32_t sliceMs) override {
    if (stop_.load()) return std::nullopt;
    return sliceMs;
  }

  void Serve() {
    std::vector<Record> in(64);
    std::size_t have = 0;  // bytes in `in`
    char* buffer = reinterpret_cast<char*>(in.data());
    const std::size_t capacity = in.size() * sizeof(Record);
    for (;;) {
      ssize_t n = ::read(fd_, buffer + have, capacity - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      std::size_t whole = have / sizeof(Record);
      for (std::size_t i = 0; i < whole; ++i) {
        const Record& send = in[i];
        if (send.kind != RecordKind::kSend) continue;
        CanFrame frame;
        frame.id = send.id;
        frame.extended = send.extended != 0;
        int32_t result;
        {
          MutexLock guard(turns_.call);
          result = qlCAN_Send(WireId(frame), send.dlc, send.data, 0);
        }
        Record done = send;
        done.kind = RecordKind::kSent;
        done.value = result == 0 ? 0 : 1;
        done.micros = NowMicros();
        if (!Write(&done, 1)) break;
      }
      std::size_t rest = have - whole * sizeof(Record);
      std::memmove(buffer, buffer + whole * sizeof(Record), rest);
      have = rest;
    }
    stop_.store(true);
    receive_.Stop();
  }

 private:
  bool WriteLocked(const Record* records, std::size_t count) QLCLI_REQUIRES(writeLock_) {
    const char* bytes = reinterpret_cast<const char*>(records);
    std::size_t left = count * sizeof(Record);
    while (left > 0) {
      ssize_t n = ::send(fd_, bytes, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  uint8_t idMode_;
  std::atomic<bool> stop_{false};
  LibraryTurns turns_;
  Mutex writeLock_;  // held by a write of records to the server
  std::array<Record, kBatch> batch_{};
  ReceiveLoop receive_;
};

}  // namespace

int RunServeWorker(const std::string& serial, uint32_t setup, uint8_t idMode, int fd) {
  Worker worker(fd, idMode);
  Record r{};
  int32_t status = qlCAN_SerialOpen(serial.c_str());
  if (status != QL_FT_OK) {
    r.kind = RecordKind::kFailed;
    r.value = kFailedOpen;
    r.token = static_cast<uint32_t>(status);
    worker.Write(&r, 1);
    return 1;
  }
  if (qlCAN_Init(setup, idMode) != 0) {
    qlCAN_Close();
    r.kind = RecordKind::kFailed;
    r.value = kFailedInit;
    worker.Write(&r, 1);
    return 1;
  }
  r.kind = RecordKind::kReady;
  if (!worker.Write(&r, 1)) {
    qlCAN_Close();
    return 1;
  }
  std::thread receiver([&worker] { worker.Receive(); });
  worker.Serve();
  receiver.join();
  qlCAN_Close();
  return 0;
}

}  // namespace qlcli::serve
