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
#include <optional>

#include "thread_safety.h"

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

// The turns of the threads around the library: the wait alone may run beside a send, no other two
// calls may overlap. Every call but the wait holds `call`; the wait holds `wait`, and so does a
// call that must not run beside it (a set-up, in an ExclusiveTurn), which the receive thread lets
// go first so that its next wait cannot starve it. With one thread they are never contended.
class LibraryTurns {
 public:
  Mutex call;
  Mutex wait;

  // The receive thread's turn to wait, once no exclusive call is waiting for it.
  void BeginWait() QLCLI_ACQUIRE(wait) QLCLI_EXCLUDES(gate_);
  void EndWait() QLCLI_RELEASE(wait) { wait.unlock(); }
  // Both turns, for a call that must not run beside the wait.
  void BeginExclusive() QLCLI_ACQUIRE(wait, call) QLCLI_EXCLUDES(gate_);
  void EndExclusive() QLCLI_RELEASE(wait, call) QLCLI_EXCLUDES(gate_);

 private:
  Mutex gate_;
  CondVar clear_;
  int wanting_ QLCLI_GUARDED_BY(gate_) = 0;  // exclusive calls waiting for the wait to end
};

class QLCLI_SCOPED_CAPABILITY WaitTurn {
 public:
  explicit WaitTurn(LibraryTurns& turns) QLCLI_ACQUIRE(turns.wait) : turns_(turns) {
    turns_.BeginWait();
  }
  ~WaitTurn() QLCLI_RELEASE() { turns_.EndWait(); }
  WaitTurn(const WaitTurn&) = delete;
  WaitTurn& operator=(const WaitTurn&) = delete;

 private:
  LibraryTurns& turns_;
};

class QLCLI_SCOPED_CAPABILITY ExclusiveTurn {
 public:
  explicit ExclusiveTurn(LibraryTurns& turns) QLCLI_ACQUIRE(turns.wait, turns.call)
      : turns_(turns) {
    turns_.BeginExclusive();
  }
  ~ExclusiveTurn() QLCLI_RELEASE() { turns_.EndExclusive(); }
  ExclusiveTurn(const ExclusiveTurn&) = delete;
  ExclusiveTurn& operator=(const ExclusiveTurn&) = delete;

 private:
  LibraryTurns& turns_;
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
  ReceiveLoop(ReceiveSink& sink, LibraryTurns& turns, ReceiveSettings settings = {});

  // Runs until the sink ends it, Stop() is called or the adapter is gone.
  ReceiveEnd Run();
  // From any thread: the loop ends after its current batch or wait.
  void Stop() { stop_ = true; }

  uint64_t Received() const { return received_; }
  uint64_t Dropped() const { return dropped_; }

 private:
  bool TakeBatch(int32_t* result);
  // Takes up to one batch of frames into batch_; `result` is the last qlCAN_Recv's.
  std::size_t Take(int32_t* result) QLCLI_REQUIRES(turns_.call);

  ReceiveSink& sink_;
  LibraryTurns& turns_;
  ReceiveSettings settings_;
  std::atomic<bool> stop_{false};
  std::array<ReceivedFrame, kMaxReceiveBatch> batch_{};
  uint32_t droppedSeen_ = 0;
  uint64_t received_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace qlcli
