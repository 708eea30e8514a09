// The worker of `qlcan serve`: one process per adapter. A receive thread waits for frames and
// hands them to the server in batches; the main thread takes send records from the server.
// The library lets its wait run beside a send, but no other two calls may overlap: sends,
// receives and queue queries therefore take one lock, and the wait stays outside it.
#include <qlcan.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_text.h"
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

class Worker {
 public:
  Worker(int fd, uint8_t idMode) : fd_(fd), idMode_(idMode) {}

  bool Write(const Record* records, std::size_t count) {
    std::lock_guard<std::mutex> guard(writeLock_);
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

  void Receive() {
    std::vector<Record> batch(kBatch);
    uint32_t droppedSeen = Dropped();
    while (!stop_.load()) {
      int32_t waited = qlCAN_Wait(kWaitMs);
      if (waited == 1) continue;
      std::size_t count = 0;
      int32_t result = 0;
      if (waited == 0) {
        std::lock_guard<std::mutex> guard(libraryLock_);
        while (count < kBatch) {
          uint32_t id = 0;
          uint8_t dlc = 0;
          uint8_t data[8] = {};
          uint32_t stamp = 0;
          result = qlCAN_Recv(&id, &dlc, data, &stamp);
          if (result != 0) break;
          CanFrame frame = FromWire(id, dlc, data, idMode_);
          Record& r = batch[count++];
          r = Record{};
          r.kind = RecordKind::kFrame;
          r.id = frame.id;
          r.extended = frame.extended ? 1 : 0;
          r.dlc = frame.dlc;
          std::memcpy(r.data, frame.data.data(), 8);
          r.micros = NowMicros();
        }
      }
      if (count > 0 && !Write(batch.data(), count)) break;
      uint32_t dropped = Dropped();
      if (dropped != droppedSeen) {
        droppedSeen = dropped;
        Record r{};
        r.kind = RecordKind::kDropped;
        r.value = dropped;
        if (!Write(&r, 1)) break;
      }
      // 2: the queue query failed, the adapter is gone (after every frame it sent was handed
      // out); 3 and 4 are failed queue queries as well. 5, a frame cut short, only loses it.
      if (waited == 2 || (result >= 2 && result <= 4)) {
        Record r{};
        r.kind = RecordKind::kUnplugged;
        Write(&r, 1);
        break;
      }
    }
    // Wakes the main thread's read, whichever side ended first.
    ::shutdown(fd_, SHUT_RD);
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
          std::lock_guard<std::mutex> guard(libraryLock_);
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
  }

 private:
  uint32_t Dropped() {
    std::lock_guard<std::mutex> guard(libraryLock_);
    return qlCAN_Recv_Dropped();
  }

  int fd_;
  uint8_t idMode_;
  std::atomic<bool> stop_{false};
  std::mutex libraryLock_;
  std::mutex writeLock_;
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
