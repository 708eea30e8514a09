// The tool's one receive loop over the open adapter: wait for data (qlCAN_Wait in slices), take
// frames in (qlCAN_Recv), count what the library dropped (qlCAN_Recv_Dropped) and notice an
// unplugged adapter, handing all of it to one sink: dump's printer, the serve worker's link to
// the server, the slcan bridge's terminal.
//
// qlCAN_Recv's results as the loop reads them: 0 a frame; 1 nothing waiting; 5 a USB read whose
// status failed (the bytes it delivered are kept; the sink is told, and the loop goes on);
// anything else (2: the receive queue query failed) the adapter is gone and the loop ends.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qlcli {

struct ReceivedFrame {
  uint32_t id = 0;  // as the library hands it out: bit 31 marks an extended identifier
  uint8_t dlc = 0;
  uint8_t data[8] = {};
  uint32_t stamp = 0;  // the adapter's time stamp
};

// What the loop tells its client. Every call comes from the thread that runs the loop.
class ReceiveSink {
 public:
  virtual ~ReceiveSink() = default;
  // Frames taken in, oldest first. False ends the loop.
  virtual bool Frames(const ReceivedFrame* frames, std::size_t count) = 0;
  // The library's count of frames it had no room for grew by `lost` since the last call; the
  // loop has taken `received` frames and seen `dropped` dropped since it started.
  virtual void Dropped(uint64_t lost, uint64_t received, uint64_t dropped) = 0;
  // A USB read failed (qlCAN_Recv gave 5); the loop goes on.
  virtual void ReadFailed() = 0;
  // Nothing is waiting (or a read failed): how long the loop may wait for more, at most
  // `sliceMs`; nothing ends the loop.
  virtual std::optional<uint32_t> CaughtUp(uint32_t sliceMs) { return sliceMs; }
  // The adapter stopped answering (`result` is the failing call's); the loop ends.
  virtual void Unplugged(int32_t result) = 0;
};

// The locks a program with several threads around the library takes: the wait alone may run
// beside a send, no other two calls may overlap. The default takes none.
class ReceiveLocks {
 public:
  virtual ~ReceiveLocks() = default;
  // Held around qlCAN_Wait.
  virtual std::unique_lock<std::mutex> WaitTurn() { return {}; }
  // Held around every other call, taking in one batch.
  virtual std::unique_lock<std::mutex> CallTurn() { return {}; }
};

enum class ReceiveEnd { kStopped, kUnplugged };

struct ReceiveSettings {
  // The longest single wait: how late the loop sees Stop() while the bus is idle.
  uint32_t waitSliceMs = 200;
  // Frames taken per hold of the call lock, at most kMaxReceiveBatch: what a send waits behind.
  std::size_t batch = 64;
};

inline constexpr std::size_t kMaxReceiveBatch = 512;

class ReceiveLoop {
 public:
  ReceiveLoop(ReceiveSink& sink, ReceiveLocks& locks, ReceiveSettings settings = {});

  // Runs until the sink ends it, Stop() is called or the adapter is gone.
  ReceiveEnd Run();
  // From any thread: the loop ends after its current batch or wait.
  void Stop() { stop_ = true; }

  uint64_t Received() const { return received_; }
  uint64_t Dropped() const { return dropped_; }

 private:
  bool TakeBatch(int32_t* result);

  ReceiveSink& sink_;
  ReceiveLocks& locks_;
  ReceiveSettings settings_;
  std::atomic<bool> stop_{false};
  std::array<ReceivedFrame, kMaxReceiveBatch> batch_{};
  uint32_t droppedSeen_ = 0;
  uint64_t received_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace qlcli
