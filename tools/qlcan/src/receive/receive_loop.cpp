#include "receive_loop.h"

#include <qlcan.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qlcli {

namespace {

// A wait that reported data after which nothing was taken (a response, or a frame still
// arriving): from the second in a row the loop pauses this long, so that a stuck partial frame
// cannot make it spin. A read that fails again at once pauses the loop twice as long each time,
// up to the wait slice, so that a read that keeps failing gives a few warnings a second.
constexpr uint32_t kBackOffMs = 1;

}  // namespace

void LibraryTurns::BeginWait() {
  {
    MutexLock gate(gate_);
    while (wanting_ != 0) clear_.wait(gate_);
  }
  wait.lock();
}

void LibraryTurns::BeginExclusive() {
  {
    MutexLock gate(gate_);
    ++wanting_;
  }
  wait.lock();
  call.lock();
}

void LibraryTurns::EndExclusive() {
  call.unlock();
  wait.unlock();
  {
    MutexLock gate(gate_);
    --wanting_;
  }
  clear_.notify_all();
}

ReceiveLoop::ReceiveLoop(ReceiveSink& sink, LibraryTurns& turns, ReceiveSettings settings)
    : sink_(sink), turns_(turns), settings_(settings) {
  settings_.batch = std::clamp<std::size_t>(settings_.batch, 1, kMaxReceiveBatch);
}

std::size_t ReceiveLoop::Take(int32_t* result) {
  std::size_t count = 0;
  *result = 0;
  while (count < settings_.batch) {
    ReceivedFrame& frame = batch_[count];
    *result = qlCAN_Recv(&frame.id, &frame.dlc, frame.data, &frame.stamp);
    if (*result != 0) break;
    ++count;
  }
  return count;
}

bool ReceiveLoop::TakeBatch(int32_t* result) {
  std::size_t count = 0;
  uint32_t nowDropped = 0;
  {
    MutexLock turn(turns_.call);
    count = Take(result);
    nowDropped = qlCAN_Recv_Dropped();
  }
  received_ += count;
  bool go = count == 0 || sink_.Frames(batch_.data(), count);
  if (nowDropped != droppedSeen_) {
    uint32_t lost = nowDropped - droppedSeen_;  // the counter wraps at 2^32
    droppedSeen_ = nowDropped;
    dropped_ += lost;
    sink_.Dropped(lost, received_, dropped_);
  }
  return go;
}

ReceiveEnd ReceiveLoop::Run() {
  {
    MutexLock turn(turns_.call);
    droppedSeen_ = qlCAN_Recv_Dropped();
  }
  int emptyWakes = 0;
  uint32_t failedPauseMs = 0;  // after the latest failed read; 0 after a good one
  bool woke = false;           // the last wait reported data
  while (!stop_) {
    int32_t result = 0;
    uint64_t before = received_;
    if (!TakeBatch(&result)) return ReceiveEnd::kStopped;
    bool took = received_ != before;
    if (result == 5) {
      // Nothing handed out: the sink may end the loop as when it caught up. The bytes may still
      // be queued, so a wait would return at once: the loop pauses instead.
      sink_.ReadFailed();
      std::optional<uint32_t> waitMs = sink_.CaughtUp(settings_.waitSliceMs);
      if (!waitMs || stop_) return ReceiveEnd::kStopped;
      uint32_t pauseMs = std::min(failedPauseMs, *waitMs);
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      failedPauseMs = std::min(std::max(2 * failedPauseMs, kBackOffMs), settings_.waitSliceMs);
      continue;
    }
    failedPauseMs = 0;
    if (result == 0) {
      emptyWakes = 0;
      continue;  // a full batch: more may be waiting
    }
    if (result != 1) {
      sink_.Unplugged(result);
      return ReceiveEnd::kUnplugged;
    }
    emptyWakes = woke && !took ? emptyWakes + 1 : 0;
    if (emptyWakes > 1) std::this_thread::sleep_for(std::chrono::milliseconds(kBackOffMs));
    std::optional<uint32_t> waitMs = sink_.CaughtUp(settings_.waitSliceMs);
    if (!waitMs || stop_) return ReceiveEnd::kStopped;
    int32_t waited;
    {
      WaitTurn turn(turns_);
      waited = qlCAN_Wait(std::min(*waitMs, settings_.waitSliceMs));
    }
    if (waited != 0 && waited != 1) {
      sink_.Unplugged(waited);
      return ReceiveEnd::kUnplugged;
    }
    woke = waited == 0;
  }
  return ReceiveEnd::kStopped;
}

}  // namespace qlcli
